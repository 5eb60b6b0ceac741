/*
 * Tests the parts of a firmware metafile: the name pattern, the enciphered envelope, the refusal
 * of broken envelopes with their log messages, keys taken from settings, and INI reading. The
 * envelope test rebuilds the expected bytes itself with BlowfishCbc to pin the layout: a 128-byte
 * UTF-16LE marker, a 4-byte little-endian length, cipher text rounded up to 8 bytes, and an 8-byte
 * chain check. decipherMetafile reports whether it found the marker, and it reads marker-less
 * input as plain text.
 */
#include "engine/metafile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package_fixture.h"
#include "platform/registry.h"

namespace {

using engine::decipherMetafile;
using engine::encipherMetafile;
using engine::IniText;
using engine::MetafileKeys;
using engine::parseMetafileName;
using package_test::bytesOf;
using package_test::LogCapture;

TEST(MetafileName, PartsAreReadInHexadecimalUpToTheFirstOtherCharacter) {
  struct Case {
    const char* name;
    bool ok;
    const char* prefix = "";
    // The parsed parts are compared only for names that must parse.
    unsigned number = 0, release = 0, build = 0;
  };
  for (const Case& c : {
           // The prefix keeps its case. "RQRX" still yields "RQR", and text after the build such
           // as "_beta" or a missing ".ini" does not matter. A first part of fewer than three
           // letters, non-hex digits, a number over 0xFF or a build over 0xFFFF are refused.
           Case{"RQR_39_02_0034.ini", true, "RQR", 0x39, 0x02, 0x0034},
           Case{"rqr_39_02_0034.ini", true, "rqr", 0x39, 0x02, 0x0034},
           Case{"RQRX_2a_FF_FFFF_beta.ini", true, "RQR", 0x2A, 0xFF, 0xFFFF},
           Case{"RQR_39_02.ini", false},
           Case{"RQR_39_02_0034", true, "RQR", 0x39, 0x02, 0x0034},
           Case{"RQ_39_02_0034.ini", false},
           Case{"RQR_xx_02_0034.ini", false},
           Case{"RQR_139_02_0034.ini", false},
           Case{"RQR_39_02_10000.ini", false},
           Case{"notes.ini", false},
       }) {
    SCOPED_TRACE(c.name);
    const auto name = parseMetafileName(c.name);
    ASSERT_EQ(name.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(name->prefix, c.prefix);
    EXPECT_EQ(name->number, c.number);
    EXPECT_EQ(name->release, c.release);
    EXPECT_EQ(name->build, c.build);
  }
}

// 103 bytes of text, so the cipher text rounds up to 104.
const std::string kIni =
    "[FirmwareData]\nFWNumber=39\nFWRelease=02\nFWBuild=0034\nHWRev=0\n"
    "Location=RQR_39_02_0034.hex\nDstFamily=RQR\n";

TEST(MetafileEnvelope, LayoutOfAnEncipheredFile) {
  const MetafileKeys keys = MetafileKeys::defaults();
  const auto file = encipherMetafile(bytesOf(kIni), keys);
  ASSERT_TRUE(file.has_value());

  // With 103 bytes of text this gives 104, and the whole file is 132 + 104 + 8 = 244 bytes.
  const size_t rounded = (kIni.size() + 7) / 8 * 8;
  ASSERT_EQ(file->size(), 132 + rounded + 8);
  // The marker: 63 UTF-16LE characters and a NUL.
  ASSERT_EQ(keys.marker.size(), 63u);
  for (size_t i = 0; i < 63; ++i) {
    // Each marker character occupies two bytes, low byte first.
    EXPECT_EQ((*file)[2 * i] | (*file)[2 * i + 1] << 8, keys.marker[i]) << i;
  }
  // Bytes 126 and 127 are the NUL that ends the 64-unit, 128-byte marker field.
  EXPECT_EQ((*file)[126], 0);
  EXPECT_EQ((*file)[127], 0);
  // The length, little-endian.
  EXPECT_EQ((*file)[128] | (*file)[129] << 8 | (*file)[130] << 16 | (*file)[131] << 24,
            static_cast<int>(kIni.size()));

  // The cipher text is CBC over the zero-filled text with the vector, the key the first 45
  // bytes of the UTF-16LE pass phrase.
  const std::vector<uint8_t> key = keys.key();
  // The 45-character phrase is 90 bytes in UTF-16LE, and only the first 45 form the key. For an
  // ASCII phrase, the odd bytes are the zero high bytes.
  ASSERT_EQ(key.size(), 45u);
  EXPECT_EQ(key[0], static_cast<uint8_t>(keys.passPhrase[0]));
  EXPECT_EQ(key[1], 0);
  auto cipher = engine::BlowfishCbc::create(key);
  std::vector<uint8_t> expected(kIni.begin(), kIni.end());
  expected.resize(rounded, 0);
  // Enciphers the zero-filled copy in place, chained from the key set's vector.
  ASSERT_TRUE(cipher->encrypt(keys.vector, expected));
  EXPECT_EQ(std::vector<uint8_t>(file->begin() + 132, file->begin() + 132 + rounded), expected);

  // The chain check: the last cipher block enciphered once more, its two big-endian words
  // stored as little-endian integers.
  engine::BlowfishCbc::Block last;
  // The last eight bytes of the cipher text, the block that the check is built from.
  std::copy(expected.end() - 8, expected.end(), last.begin());
  const auto check = cipher->encryptBlock(last);
  const std::vector<uint8_t> stored(file->end() - 8, file->end());
  // Each 4-byte half of the check block is stored in reverse byte order.
  EXPECT_EQ(stored, (std::vector<uint8_t>{check[3], check[2], check[1], check[0], check[7],
                                          check[6], check[5], check[4]}));

  // The round trip must restore the text exactly, without the zero fill.
  const auto text = decipherMetafile(*file, keys);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->enciphered);
  EXPECT_EQ(text->text, kIni);
}

TEST(MetafileEnvelope, EmptyTextIsChainedFromTheVector) {
  const MetafileKeys keys = MetafileKeys::defaults();
  const auto file = encipherMetafile({}, keys);
  ASSERT_TRUE(file.has_value());
  // No text means no cipher blocks: 132 + 0 + 8. The check then comes from the vector alone.
  ASSERT_EQ(file->size(), 140u);
  const auto text = decipherMetafile(*file, keys);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text, "");
}

TEST(MetafileEnvelope, PlainTextIsReadInClearWithAWarning) {
  LogCapture log;
  const auto text = decipherMetafile(bytesOf(kIni), MetafileKeys::defaults());
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->enciphered);
  EXPECT_EQ(text->text, kIni);
  // The text comes back unchanged, with this exact warning logged.
  EXPECT_TRUE(log.contains(":: WARNING :: Encryption String not found, reading in clear"));
}

TEST(MetafileEnvelope, BrokenFilesAreRefused) {
  const MetafileKeys keys = MetafileKeys::defaults();
  const std::vector<uint8_t> good = *encipherMetafile(bytesOf(kIni), keys);
  // Writes the length little-endian into bytes 128 to 131 and cuts or extends the file to size.
  // 140 is the size of a file whose text is empty.
  auto withLength = [&](uint32_t length, size_t size) {
    std::vector<uint8_t> file = good;
    for (int i = 0; i < 4; ++i) file[128 + i] = static_cast<uint8_t>(length >> (8 * i));
    file.resize(size);
    return file;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* log;
  };
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> badCheck = good;
  badCheck.back() ^= 1;
  std::vector<uint8_t> badText = good;
  // Index size - 9 is the last byte before the 8-byte check.
  badText[badText.size() - 9] ^= 1;  // the last cipher block, which the check covers
  // 130 bytes end halfway through the 4-byte length field.
  const std::vector<uint8_t> markerOnly(good.begin(), good.begin() + 130);
  for (const Case& c : {
           Case{"one byte too long", longer, "Buffering error for the Blowfish algorithm"},
           Case{"cut inside the length", markerOnly, "Buffering error for the Blowfish algorithm"},
           // Rounded up in 32 bits these lengths would wrap to 0 and match a 140-byte file.
           Case{"length near 4 GB", withLength(0xFFFFFFF9, 140),
                "Buffering error for the Blowfish algorithm"},
           Case{"largest length", withLength(0xFFFFFFFF, 140),
                "Buffering error for the Blowfish algorithm"},
           Case{"chain check", badCheck, "Decryption failed. Chain checks failed"},
           Case{"last cipher block", badText, "Decryption failed. Chain checks failed"},
       }) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_FALSE(decipherMetafile(c.file, keys).has_value());
    EXPECT_TRUE(log.contains(c.log)) << log.all();
  }
}

TEST(MetafileKeys, SettingsReplaceTheDefaults) {
  using platform::registry::Hive;
  using platform::registry::Key;
  const MetafileKeys defaults = MetafileKeys::defaults();
  EXPECT_EQ(defaults.passPhrase.size(), 45u);
  {
    // Before any setting is written, the keys equal the defaults.
    const MetafileKeys keys = MetafileKeys::fromSettings();
    EXPECT_EQ(keys.passPhrase, defaults.passPhrase);
    EXPECT_EQ(keys.vector, defaults.vector);
    EXPECT_EQ(keys.marker, defaults.marker);
  }

  package_test::EngineSettings settings;
  const Key& key = settings.key();
  // Each write returns 0 on success.
  ASSERT_EQ(key.writeString(engine::kPassPhraseValue, "another phrase"), 0);
  ASSERT_EQ(key.writeBinary(engine::kVectorValue, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
  ASSERT_EQ(key.writeString(engine::kMarkerValue, "Our own marker"), 0);
  const MetafileKeys keys = MetafileKeys::fromSettings();
  EXPECT_EQ(keys.passPhrase, u"another phrase");
  EXPECT_EQ(keys.vector, (engine::BlowfishCbc::Block{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(keys.marker, u"Our own marker");
  // Fourteen characters make 28 UTF-16LE bytes, under 45, so the whole phrase is the key.
  EXPECT_EQ(keys.key().size(), 28u);

  // What one set of keys enciphers, the other cannot read.
  const auto file = encipherMetafile(bytesOf(kIni), keys);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(decipherMetafile(*file, keys)->text, kIni);
  const auto asDefault = decipherMetafile(*file, defaults);
  ASSERT_TRUE(asDefault.has_value());
  EXPECT_FALSE(asDefault->enciphered);  // no marker of theirs: taken as (garbled) plain text
  MetafileKeys otherPhrase = keys;
  otherPhrase.passPhrase = u"yet another phrase";
  LogCapture log;
  // The marker matches but the key differs, so the chain check fails.
  EXPECT_FALSE(decipherMetafile(*file, otherPhrase).has_value());
  EXPECT_TRUE(log.contains("Chain checks failed"));

  // Unusable values keep their defaults.
  ASSERT_EQ(key.writeBinary(engine::kVectorValue, {1, 2, 3}), 0);
  // A 3-byte vector and a 64-character marker, one above the 63 that the default has, are both
  // rejected.
  ASSERT_EQ(key.writeString(engine::kMarkerValue, std::string(64, 'm')), 0);
  const MetafileKeys fallback = MetafileKeys::fromSettings();
  EXPECT_EQ(fallback.vector, defaults.vector);
  EXPECT_EQ(fallback.marker, defaults.marker);
  // The log object from the check above is still capturing, so it also sees this message.
  EXPECT_TRUE(log.contains("MetafileVector is not 8 bytes long"));
}

TEST(MetafileKeys, AnEmptyPassPhraseIsNoKey) {
  MetafileKeys keys = MetafileKeys::defaults();
  keys.passPhrase.clear();
  LogCapture log;
  // An empty phrase makes an empty key, which both enciphering and deciphering refuse.
  EXPECT_FALSE(encipherMetafile(bytesOf(kIni), keys).has_value());
  const auto file = encipherMetafile(bytesOf(kIni), MetafileKeys::defaults());
  EXPECT_FALSE(decipherMetafile(*file, keys).has_value());
  EXPECT_TRUE(log.contains("Invalid key length used to initialize BlowFish."));
}

TEST(IniText, ReadsAsTheProfileFunctionsDo) {
  // A comment line and an entry before any section. A section name padded with spaces and written
  // in lower case. A key repeated after its first value. A double-quoted value, a lone quote, an
  // empty value and a 300-character value. A second section of the same name, and a last line with
  // no line end.
  const IniText ini(
      "; comment\r\n"
      "stray=before any section\r\n"
      "[ firmwaredata ]\r\n"
      "  fwnumber =  39  \r\n"
      "FWNumber=40\r\n"
      "Location=\"name with spaces.hex\"\r\n"
      "Quote='\r\n"
      "Empty=\r\n"
      "Long=" +
      std::string(300, 'x') +
      "\r\n"
      "[FirmwareData]\r\n"
      "HWRev=5\r\n"
      "[Other]\nKey=value");
  EXPECT_TRUE(ini.hasSection("FIRMWAREDATA"));
  EXPECT_FALSE(ini.hasSection("Missing"));
  // Section and key names match regardless of case and surrounding spaces, and the first value of
  // a repeated key wins.
  EXPECT_EQ(ini.value("FirmwareData", "FWNumber"), "39");
  EXPECT_EQ(ini.value("FirmwareData", "Location"), "name with spaces.hex");
  // Double quotes around a value are removed, but a lone single quote is kept.
  EXPECT_EQ(ini.value("FirmwareData", "Quote"), "'");
  EXPECT_EQ(ini.value("FirmwareData", "Empty"), "");
  // Long values are cut to 255 characters.
  EXPECT_EQ(ini.value("FirmwareData", "Long")->size(), 255u);
  EXPECT_EQ(ini.value("FirmwareData", "HWRev"), std::nullopt);  // only the first section
  EXPECT_EQ(ini.value("FirmwareData", "stray"), std::nullopt);
  EXPECT_EQ(ini.value("Other", "key"), "value");
}

TEST(IniText, Utf16WithByteOrderMark) {
  // FF FE marks UTF-16LE; each ASCII character is followed by its zero high byte.
  std::string bytes = "\xFF\xFE";
  for (char c : std::string("[FirmwareData]\r\nDstFamily=RQR\r\n")) {
    bytes += c;
    bytes += '\0';
  }
  const IniText ini(bytes);
  EXPECT_EQ(ini.value("FirmwareData", "DstFamily"), "RQR");
  // A UTF-8 byte order mark is skipped too.
  EXPECT_EQ(IniText("\xEF\xBB\xBF[A]\nb=c").value("A", "B"), "c");
}

TEST(IniText, Numbers) {
  EXPECT_EQ(engine::iniHex("39"), 0x39u);
  // Leading spaces, an optional "0x" and a '+' are accepted. Reading stops at the first non-hex
  // character, so "+12ab-3" gives 0x12AB.
  EXPECT_EQ(engine::iniHex(" 0x1f"), 0x1Fu);
  EXPECT_EQ(engine::iniHex("+12ab-3"), 0x12ABu);
  EXPECT_EQ(engine::iniHex("zz"), 0u);
  EXPECT_EQ(engine::iniHex(""), 0u);
  // Too many digits clamp to the largest value instead of wrapping.
  EXPECT_EQ(engine::iniHex("FFFFFFFFFFFFFFFFFFFF"), UINT64_MAX);
  EXPECT_EQ(engine::iniDecimal("60000ms"), 60000u);
  // Decimal reading stops at 'x', leaving only the leading 0.
  EXPECT_EQ(engine::iniDecimal("0x10"), 0u);
}

}  // namespace
