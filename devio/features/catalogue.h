// The feature catalogue: every further feature the library knows, as data. One table
// (catalogue.def) names each feature's class and interface and lists its operations in
// interface order, with the function each sends, its parameter and answer layouts, and the
// events its notifications and other programs' answers raise. The feature classes are
// made from it (catalogue_features.h), and the hand-written ones of the features with
// behaviour of their own read their layouts from it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devio/byte.h"
#include "devio/features/catalogue_layout.h"

namespace devio {
class LogContext;
}

namespace devio::catalogue {

// ---- Flags of a feature ----
inline constexpr unsigned kQuiet = 1;  // not announced in the log when registered

// ---- Flags of an operation ----
inline constexpr unsigned kCached = 1;  // the device's response cache may answer
// Claims the device's configuration first (set_configured), traced "set_configured failed".
inline constexpr unsigned kClaims = 2;
// A shared setting kept while the device is away and sent at its next connection.
inline constexpr unsigned kKeepsPending = 4;
// A shared setting whose answer must carry data: an empty one is traced
// "sendFeatureCommand failed, CommandResponseTooShort".
inline constexpr unsigned kNeedsData = 8;
// Answer fields beyond the checked length read as 0 (the operation zero-extends the
// payload on purpose); without it every field lies within the checked length.
inline constexpr unsigned kZeroExtend = 16;
// Fails before sending when the caller asks for no result.
inline constexpr unsigned kNeedsOut = 32;

// ---- Flags of an event ----
// A notification shorter than the event needs sets CommandResponseTooShort (on the
// thread that read it) and raises nothing.
inline constexpr unsigned kShortSetsError = 1;
// Traced "sending <handler>(swid=0x%x <values>)" before it is raised.
inline constexpr unsigned kTraceSending = 2;

// Function id of an operation that sends no single fixed function.
inline constexpr int kNoFunction = -1;
// Notification functions an event may take.
inline constexpr int kAnyFunction = -1;    // every function
inline constexpr int kOtherFunction = -2;  // every function no other event of the feature takes

// How an operation without a function of its own works.
enum class Composite : uint8_t {
  None,
  Typed,  // the feature class does it, in code of its own
  // Operation A with the arguments gives a count (its field `field`); operation B is then
  // sent with the arguments and each index from 0 below the count; the answers are the
  // items.
  Each,
  // Operation A with the arguments gives a length (field `field`); operation B is then sent
  // with the arguments and the offset reached so far until that many bytes came (its bytes
  // field); the bytes are the result, cut to the length.
  Chunks,
  // The argument bytes go out through operation B in pieces, each with the arguments and its
  // offset; then operation A, when there is one, with the arguments.
  WriteChunks,
  // Declared by the device family but not built: what it sends is not known.
  Unbuilt,
};

enum class Source : uint8_t { Notification, ForeignAnswer };

struct OpSpec {
  int position = 0;        // 1-based place in the interface
  std::string_view name;   // the interface's name for it
  std::string_view trace;  // the name its traces use
  int function = kNoFunction;
  unsigned flags = 0;
  Layout params;
  Layout answer;
  size_t need = 0;  // payload bytes the answer must carry
  Composite composite = Composite::None;
  int op_a = 0;  // positions
  std::string_view field;
  int op_b = 0;
};

struct EventSpec {
  std::string_view type;     // "Report"
  std::string_view handler;  // "onPlatformChangeEvent"
  Source source = Source::Notification;
  int function = kAnyFunction;  // of the notification, or of the set function answered
  unsigned flags = 0;
  size_t need = 0;
  Layout payload;
  std::string name;  // "IFeature4530DualPlatform::Report::onPlatformChangeEvent"
};

struct FeatureSpec {
  int id = 0;
  std::string_view class_name;
  std::string_view interface_name;
  unsigned flags = 0;
  bool typed = false;               // a hand-written class
  const LogContext* log = nullptr;  // tagged with the class name
  std::vector<OpSpec> ops;
  std::vector<EventSpec> events;

  // The class name after "Feature" and the id: "DualPlatform".
  std::string_view descriptive_name() const { return class_name.substr(11); }
  // The operation at a 0-based interface position, or nullptr.
  const OpSpec* op(int index) const {
    return index >= 0 && index < static_cast<int>(ops.size()) ? &ops[index] : nullptr;
  }
};

// What an operation sends: the number fields of its parameter layout in order, and the
// content of its bytes field.
struct Args {
  std::vector<int64_t> numbers;
  std::vector<Byte> bytes;
};

// What an answer or a notification carried, decoded by its layout.
struct Answer {
  std::vector<int64_t> numbers;  // the number fields, in layout order
  std::vector<Byte> bytes;       // the bytes field
  std::vector<Byte> payload;     // everything that came, as it came
  std::vector<Answer> items;     // the answers an Each operation collected
  std::vector<int64_t> list;     // a list a feature class read out of the answer

  // The number field of that name in `layout`, or `otherwise`.
  int64_t value(const Layout& layout, std::string_view name, int64_t otherwise = 0) const;
};

// The catalogue, built from the table on first use.
const std::vector<FeatureSpec>& features();
const FeatureSpec* find(int id);

// Puts the arguments into the command's parameter bytes; false when they do not fit the
// layout (`index_refused` tells whether an index field refused its value).
bool encode(const Layout& layout, const Args& args, std::vector<Byte>& params, bool& index_refused);
// Reads the fields of `layout` from `payload`; fields beyond it read as 0.
Answer decode(const Layout& layout, const std::vector<Byte>& payload);

}  // namespace devio::catalogue
