// The friendly name, written and read piece by piece: exact pieces on a scripted device, and
// whole names across piece boundaries against the simulated mouse.
#include "devio/features/feature0007_device_friendly_name.h"
#include "tests/catalogue/catalogue_sim_fixture.h"
#include "tests/dfu/scripted_device.h"
#include "tests/features/log_capture.h"

namespace cattest {
namespace {

using Name = devio::IFeature0007DeviceFriendlyName;

Bytes ParamsOf(const Bytes& command) {
  return Bytes(command.begin() + 4, command.end());
}
unsigned FunctionOf(const Bytes& command) {
  return command[3] >> 4;
}

class FriendlyNameScriptTest : public ::testing::Test {
 protected:
  // The device reports these lengths first, then accepts every piece.
  void Lengths(int nameLen, int maxLen, int defaultLen) {
    device_->answers.push_back(Bytes{static_cast<Byte>(nameLen), static_cast<Byte>(maxLen),
                                     static_cast<Byte>(defaultLen)});
  }
  // The pieces (function 3) sent, as index and 15 bytes.
  std::vector<Bytes> Pieces() {
    std::vector<Bytes> pieces;
    for (const Bytes& c : device_->commands) {
      if (FunctionOf(c) == 3) pieces.push_back(ParamsOf(c));
    }
    return pieces;
  }

  std::shared_ptr<dfutest::ScriptedDevice> device_ = std::make_shared<dfutest::ScriptedDevice>();
  std::shared_ptr<devio::Feature0007DeviceFriendlyName> name_ =
      std::make_shared<devio::Feature0007DeviceFriendlyName>(3, device_);
};

TEST_F(FriendlyNameScriptTest, TwentyBytesGoOutAsTwoPiecesTheSecondPadded) {
  Lengths(0, 32, 0);
  ASSERT_TRUE(name_->SetFriendlyName(std::string("Twenty bytes of name")));
  const auto pieces = Pieces();
  ASSERT_EQ(pieces.size(), 2u);
  Bytes first = {0};
  Bytes text = T("Twenty bytes of name");
  first.insert(first.end(), text.begin(), text.begin() + 15);
  Bytes second = {15};
  second.insert(second.end(), text.begin() + 15, text.end());
  second.resize(16, 0);
  EXPECT_EQ(pieces[0], first);
  EXPECT_EQ(pieces[1], second);
}

// Cut to the device's maximum without splitting a UTF-8 character.
TEST_F(FriendlyNameScriptTest, CutBeforeACharacterThatWouldNotFit) {
  const struct {
    std::string text;
    int max;
    size_t sent;
  } cases[] = {
      {"0123456789ABCDE\xC3\xA9xyz", 16, 15},   // byte 15 starts a two-byte character
      {"0123456789ABCD\xC3\xA9xyz", 16, 16},    // the character ends at 16: it fits
      {"0123456789ABCDE\xE2\x82\xAC", 17, 15},  // a three-byte character, one byte short
      {"0123456789ABCDEFG", 16, 16},            // plain text is cut anywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    device_->commands.clear();
    device_->answers.clear();
    Lengths(0, c.max, 0);
    ASSERT_TRUE(name_->SetFriendlyName(c.text));
    Bytes sent;
    for (const Bytes& piece : Pieces()) sent.insert(sent.end(), piece.begin() + 1, piece.end());
    ASSERT_GE(sent.size(), c.sent);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(c.sent)),
              T(c.text.substr(0, c.sent)));
    EXPECT_TRUE(
        StartsWithThenZeros(Bytes(sent.begin() + static_cast<long>(c.sent), sent.end()), {}));
  }
}

TEST_F(FriendlyNameScriptTest, EmptyNameSendsNoPieceAndEmptyReadOnlyTheLengths) {
  Lengths(0, 32, 0);
  ASSERT_TRUE(name_->SetFriendlyName(std::string()));
  EXPECT_TRUE(Pieces().empty());

  device_->commands.clear();
  Lengths(0, 32, 5);
  std::string text = "old";
  ASSERT_TRUE(name_->ReadFriendlyName(&text));
  EXPECT_EQ(text, "");
  ASSERT_EQ(device_->commands.size(), 1u);
  EXPECT_EQ(FunctionOf(device_->commands[0]), 0u);
}

TEST_F(FriendlyNameScriptTest, PieceFailuresAndShortPiecesStopTheWrite) {
  featuretest::LogCapture log;
  Lengths(0, 32, 0);
  device_->answers.push_back(Bytes{0, 0, 0});
  device_->answers.push_back(std::nullopt);  // the second piece gets no answer
  EXPECT_FALSE(name_->SetFriendlyName(std::string("A name of more than fifteen bytes")));
  EXPECT_EQ(Pieces().size(), 2u);
  EXPECT_TRUE(log.Has("Feature0007DeviceFriendlyName::SetFriendlyName(charIndex = 15) failed"))
      << log.Text();

  device_->commands.clear();
  device_->answers = {Bytes{20, 32, 0}, Bytes{0, 'a', 'b'}};  // a short report for the piece
  std::string text;
  EXPECT_FALSE(name_->ReadFriendlyName(&text));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  EXPECT_TRUE(
      log.Has("Feature0007DeviceFriendlyName::GetFriendlyName(charIndex = 0), response too short"));
}

class FriendlyNameSimTest : public CatalogueSimTest {
 protected:
  std::shared_ptr<Name> Plugged(sim::MouseConfig config) {
    Plug(config);
    return Feature<Name>(Name::kId);
  }
};

// Names that end just before, at and after the boundaries of the 15-byte pieces come back
// as written, without the rest of their last piece.
TEST_F(FriendlyNameSimTest, NamesAcrossPieceBoundariesComeBackWhole) {
  sim::MouseConfig config = CatalogueConfig();
  config.catalogue.friendlyNameMax = 64;
  auto name = Plugged(config);
  ASSERT_NE(name, nullptr);
  for (size_t length : {1u, 14u, 15u, 16u, 29u, 30u, 31u, 45u, 64u}) {
    SCOPED_TRACE(length);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(name->SetFriendlyName(text));
    EXPECT_EQ(mouse_->catalogue().friendlyName(), text);
    std::string back;
    ASSERT_TRUE(name->ReadFriendlyName(&back));
    EXPECT_EQ(back, text);
  }
  // Longer than the device takes: cut at its maximum, and a character is never split.
  const std::string accents = std::string(63, 'x') + "\xC3\xA9";
  ASSERT_TRUE(name->SetFriendlyName(accents));
  std::string back;
  ASSERT_TRUE(name->ReadFriendlyName(&back));
  EXPECT_EQ(back, std::string(63, 'x'));

  ASSERT_TRUE(name->ResetFriendlyName());
  ASSERT_TRUE(name->ReadFriendlyName(&back));
  EXPECT_EQ(back, "Arvex Tessaro");
  ASSERT_TRUE(name->ReadDefaultFriendlyName(&back));
  EXPECT_EQ(back, "Arvex Tessaro");
}

// A device that names index 14 for a request at 15: traced, and the piece is used.
TEST_F(FriendlyNameSimTest, MismatchedPieceIndexIsTracedAndUsed) {
  sim::MouseConfig config = CatalogueConfig();
  config.catalogue.friendlyName = "The name that spans two pieces";
  config.catalogue.friendlyNamePieceSkew = -1;
  auto name = Plugged(config);
  ASSERT_NE(name, nullptr);
  featuretest::LogCapture log;
  std::string text;
  ASSERT_TRUE(name->ReadFriendlyName(&text));
  EXPECT_EQ(text, "The name that spans two pieces");
  EXPECT_TRUE(
      log.Has("Feature0007DeviceFriendlyName::GetFriendlyName(charIndex = 15), return charIndex "
              "(= 14) does not match parameter charIndex"))
      << log.Text();
}

}  // namespace
}  // namespace cattest
