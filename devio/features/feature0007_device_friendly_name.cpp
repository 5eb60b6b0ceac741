/*
 * Reads and writes the device's friendly name through catalogue calls. GetFriendlyNameLen gives
 * the current, maximum and default lengths. The piece operations fetch or store one fixed-size
 * piece at a byte offset called charIndex. composite() serves the whole-name operations by reading
 * the lengths and then looping piece calls in ReadWhole and WriteWhole. interpret() logs each
 * answer and checks that piece answers echo the offset that was asked for.
 */
#include "devio/features/feature0007_device_friendly_name.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

namespace {

// Any op other than GetFriendlyName is named GetDefaultFriendlyName, so this suits only the two
// piece reads.
const char* piece_op_name(int op) {
  return op == IFeature0007DeviceFriendlyName::Op::GetFriendlyName ? "GetFriendlyName"
                                                                   : "GetDefaultFriendlyName";
}

}  // namespace

Feature0007DeviceFriendlyName::Feature0007DeviceFriendlyName(Byte index,
                                                             std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature0007DeviceFriendlyName::GetFriendlyNameLen(int* nameLen, int* nameMaxLen,
                                                       int* defaultNameLen) {
  Answer a;
  if (!Call(Op::GetFriendlyNameLen, {}, &a)) return false;
  // Answer numbers 0, 1 and 2 are, in order, the current length, the largest allowed length and
  // the default name's length.
  put(nameLen, a.numbers[0]);
  put(nameMaxLen, a.numbers[1]);
  put(defaultNameLen, a.numbers[2]);
  return true;
}

// A mismatched offset is logged as an error but still returns true, so it never fails the call;
// unlisted ops pass through unchanged.
bool Feature0007DeviceFriendlyName::interpret(int op, const Args& args, Answer& a) {
  switch (op) {
    case Op::GetFriendlyNameLen:
      DEVIO_LOG(log(), kLogInfo,
                "Feature0007DeviceFriendlyName::GetFriendlyNameLen(*nameLen = %d, *nameMaxLen = "
                "%d, *defaultNameLen = %d)",
                static_cast<int>(a.numbers[0]), static_cast<int>(a.numbers[1]),
                static_cast<int>(a.numbers[2]));
      return true;
    case Op::GetFriendlyName:
    case Op::GetDefaultFriendlyName: {
      const int asked = static_cast<int>(args.numbers[0]);
      const int answered = static_cast<int>(a.numbers[0]);
      if (answered != asked) {
        DEVIO_LOG(log(), kLogError,
                  "Feature0007DeviceFriendlyName::%s(charIndex = %d), return charIndex (= %d) "
                  "does not match parameter charIndex",
                  piece_op_name(op), asked, answered);
      }
      DEVIO_LOG(log(), kLogInfo, "Feature0007DeviceFriendlyName::%s(charIndex = %d)",
                piece_op_name(op), asked);
      return true;
    }
    // The info line shows the offset the device reports, not the one requested.
    case Op::SetFriendlyNamePiece: {
      const int asked = static_cast<int>(args.numbers[0]);
      const int stored = static_cast<int>(a.numbers[0]);
      if (stored != asked) {
        DEVIO_LOG(log(), kLogError,
                  "Feature0007DeviceFriendlyName::SetFriendlyName(charIndex = %d), return "
                  "charIndex (= %d) does not match parameter charIndex",
                  asked, stored);
      }
      DEVIO_LOG(log(), kLogInfo, "Feature0007DeviceFriendlyName::SetFriendlyName(charIndex = %d)",
                stored);
      return true;
    }
    case Op::ResetFriendlyName:
      DEVIO_LOG(log(), kLogInfo, "Feature0007DeviceFriendlyName::ResetFriendlyName()");
      return true;
    default:
      return true;
  }
}

// Sends the offset as the only number and moves the answer's bytes out; piece may be null when
// only success matters.
bool Feature0007DeviceFriendlyName::GetPiece(int op, int charIndex, std::vector<Byte>* piece) {
  Answer a;
  if (!Call(op, Args{{charIndex}, {}}, &a)) {
    if (error_record().err == CommandResponseTooShort) {
      DEVIO_LOG(log(), kLogError,
                "Feature0007DeviceFriendlyName::%s(charIndex = %d), response too short",
                piece_op_name(op), charIndex);
    } else {
      DEVIO_LOG(log(), kLogError,
                "Feature0007DeviceFriendlyName::%s(charIndex = %d), feature command returned "
                "false",
                piece_op_name(op), charIndex);
    }
    return false;
  }
  if (piece) *piece = std::move(a.bytes);
  return true;
}

bool Feature0007DeviceFriendlyName::GetFriendlyName(int charIndex, std::vector<Byte>* piece) {
  return GetPiece(Op::GetFriendlyName, charIndex, piece);
}

bool Feature0007DeviceFriendlyName::GetDefaultFriendlyName(int charIndex,
                                                           std::vector<Byte>* piece) {
  return GetPiece(Op::GetDefaultFriendlyName, charIndex, piece);
}

// Asks for pieces at offsets 0, kPieceLength, 2·kPieceLength and so on below the chosen length,
// then trims the text to that length. For a length of 20 and a piece length of 16, offsets 0 and
// 16 give 32 bytes and 20 are kept. A length of 0 sends no reads. A failure partway returns false
// and leaves the pieces read so far in text.
bool Feature0007DeviceFriendlyName::ReadWhole(int pieceOp, bool defaultName,
                                              std::vector<Byte>& text) {
  text.clear();
  int nameLen = 0, defaultLen = 0;
  if (!GetFriendlyNameLen(&nameLen, nullptr, &defaultLen)) return false;
  const int length = defaultName ? defaultLen : nameLen;
  for (int at = 0; at < length; at += kPieceLength) {
    std::vector<Byte> piece;
    if (!GetPiece(pieceOp, at, &piece)) return false;
    // An empty piece, or one starting with a zero byte, ends the read early and still counts as
    // success.
    if (piece.empty() || piece[0] == 0) break;
    text.insert(text.end(), piece.begin(), piece.end());
  }
  // Whole pieces come back; what follows the name's end in its last piece is not the name.
  if (text.size() > static_cast<size_t>(length)) text.resize(static_cast<size_t>(length));
  return true;
}

bool Feature0007DeviceFriendlyName::ReadFriendlyName(std::string* text) {
  if (text) text->clear();
  Answer a;
  if (!Call(Op::ReadFriendlyName, {}, &a)) return false;
  if (text) text->assign(a.bytes.begin(), a.bytes.end());
  return true;
}

bool Feature0007DeviceFriendlyName::ReadDefaultFriendlyName(std::string* text) {
  if (text) text->clear();
  Answer a;
  if (!Call(Op::ReadDefaultFriendlyName, {}, &a)) return false;
  if (text) text->assign(a.bytes.begin(), a.bytes.end());
  return true;
}

// If the last kept byte is ASCII the minimum stands. Otherwise the scan finds the nearest lead
// byte and cuts before it when its character would run past maxLen. For aé (61 C3 A9) with maxLen
// 2, C3 at index 1 leads two bytes ending past 2, so 1 is returned; with maxLen 3 the character
// fits and 3 stays.
size_t Feature0007DeviceFriendlyName::cut_length(const std::string& text, size_t maxLen) {
  size_t n = std::min(text.size(), maxLen);
  if (n == 0 || !(static_cast<Byte>(text[n - 1]) & 0x80)) return n;
  // Back to the byte that starts the multi-byte character the cut falls into.
  static constexpr struct {
    Byte mask;
    size_t length;
  } kLeads[] = {{0xFC, 6}, {0xF8, 5}, {0xF0, 4}, {0xE0, 3}, {0xC0, 2}};
  // Walks from n-1 down to 0. kLeads lists longer masks first because 0xC0 also matches every
  // longer lead byte, and continuation bytes (10xxxxxx) match no mask.
  for (size_t i = n; i-- > 0;) {
    const Byte b = static_cast<Byte>(text[i]);
    for (const auto& lead : kLeads) {
      if ((b & lead.mask) != lead.mask) continue;
      return i + lead.length > maxLen ? i : n;
    }
  }
  return n;
}

// Pieces of kPieceLength bytes go out at offsets 0, kPieceLength and so on, with the last one
// padded with zeros. For example, 20 bytes with a piece length of 16 become 16 bytes at 0, then 4
// bytes plus 12 zeros at 16. Empty text writes nothing and returns true. A failed piece stops the
// loop, with the earlier pieces already stored.
bool Feature0007DeviceFriendlyName::WriteWhole(const std::vector<Byte>& text) {
  int maxLen = 0;
  if (!GetFriendlyNameLen(nullptr, &maxLen, nullptr)) return false;
  const size_t n = cut_length(std::string(text.begin(), text.end()), static_cast<size_t>(maxLen));
  for (size_t at = 0; at < n; at += kPieceLength) {
    const size_t take = std::min<size_t>(kPieceLength, n - at);
    std::vector<Byte> piece(text.begin() + static_cast<long>(at),
                            text.begin() + static_cast<long>(at + take));
    piece.resize(kPieceLength, 0);
    if (!SetFriendlyName(static_cast<int>(at), piece)) {
      DEVIO_LOG(log(), kLogError,
                "Feature0007DeviceFriendlyName::SetFriendlyName(charIndex = %d) failed",
                static_cast<int>(at));
      return false;
    }
  }
  return true;
}

// The read branches fill answer->bytes, so those ops need a non-null answer; other ops go to the
// base class.
bool Feature0007DeviceFriendlyName::composite(int op, const Args& args, Answer* answer) {
  switch (op) {
    case Op::ReadFriendlyName:
      return ReadWhole(Op::GetFriendlyName, false, answer->bytes);
    case Op::ReadDefaultFriendlyName:
      return ReadWhole(Op::GetDefaultFriendlyName, true, answer->bytes);
    case Op::SetFriendlyName:
      return WriteWhole(args.bytes);
    default:
      return CatalogueFeature::composite(op, args, answer);
  }
}

bool Feature0007DeviceFriendlyName::SetFriendlyName(const std::string& text) {
  return Call(Op::SetFriendlyName, Args{{}, std::vector<Byte>(text.begin(), text.end())}, nullptr);
}

bool Feature0007DeviceFriendlyName::SetFriendlyName(int charIndex, const std::vector<Byte>& piece) {
  return Call(Op::SetFriendlyNamePiece, Args{{charIndex}, piece}, nullptr);
}

bool Feature0007DeviceFriendlyName::ResetFriendlyName() {
  if (Call(Op::ResetFriendlyName, {}, nullptr)) return true;
  DEVIO_LOG(log(), kLogError, "Feature0007DeviceFriendlyName::ResetFriendlyName() failed");
  return false;
}

}  // namespace devio
