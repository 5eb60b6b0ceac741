/*
 * Answers feature requests for a simulated device from a fixed catalogue. kFeatures gives each
 * feature's reported version and flags, and kFunctions holds canned answers that the constructor
 * parses into a store keyed by feature and function. answer() records each request's parameters
 * and sends the functions with state (battery, friendly name, host name, properties, report rate,
 * colour effects) to their own handlers. All other functions go to plain(), which replays the
 * stored answer, echoes leading parameters and lets setters patch another function's stored
 * answer, so a write followed by the paired read sees the written bytes.
 */
#include "sim/mouse/mouse_catalogue.h"

#include <algorithm>

namespace sim {
namespace {

// Status codes placed in a Result's first member: the first for parameters a function rejects, the
// second for functions with no answer.
constexpr uint8_t kInvalidArgument = 2;
constexpr uint8_t kInvalidFunction = 7;

// Entries are found by linear scan; an id missing from kFeatures reads as version 0 and flags 0,
// so only knows() tells it apart from a listed version-0 feature.
struct FeatureInfo {
  uint16_t id;
  uint8_t version;
  uint8_t flags;  // b7 obsolete, b6 hidden, b5 engineering
};

// The features with the version they report; the colour effects take theirs from the
// configuration.
constexpr FeatureInfo kFeatures[] = {
    {0x0007, 1, 0}, {0x1000, 1, 0},    {0x1001, 0, 0}, {0x1800, 0, 0x20}, {0x1802, 0, 0},
    {0x1806, 0, 0}, {0x1814, 1, 0},    {0x1815, 1, 0}, {0x1981, 0, 0},    {0x1B00, 0, 0},
    {0x1B03, 0, 0}, {0x1B04, 5, 0},    {0x1BC0, 0, 0}, {0x1C00, 0, 0},    {0x1E00, 0, 0x40},
    {0x1F1F, 0, 0}, {0x1F20, 0, 0x20}, {0x2005, 0, 0}, {0x2110, 0, 0},    {0x2121, 1, 0},
    {0x2130, 0, 0}, {0x2201, 2, 0},    {0x2205, 0, 0}, {0x2230, 0, 0},    {0x2240, 0, 0},
    {0x2400, 0, 0}, {0x40A2, 1, 0},    {0x4220, 0, 0}, {0x4521, 0, 0},    {0x4522, 0, 0},
    {0x4530, 0, 0}, {0x4531, 1, 0},    {0x4540, 0, 0}, {0x6010, 0, 0},    {0x6012, 0, 0},
    {0x6100, 1, 0}, {0x6500, 0, 0},    {0x6501, 0, 0}, {0x8010, 0, 0},    {0x8020, 0, 0},
    {0x8030, 0, 0}, {0x8060, 0, 0},    {0x8070, 1, 0}, {0x8080, 0, 0},    {0x8110, 0, 0},
    {0x8111, 0, 0}, {0x8120, 0, 0},    {0x8123, 0, 0}, {0x8300, 0, 0},    {0x8310, 0, 0},
};

// One function of a feature whose answers need no model: the stored answer (hex), of which
// the first `echo` bytes are the request's first parameter bytes; a setter (`into` set)
// writes `length` parameter bytes from `from` into function `into`'s answer at `at`.
struct Function {
  uint16_t feature;
  uint8_t fn;
  const char* answer;
  uint8_t echo = 0;
  // Stays -1 for functions that write nothing; a setter's target is a function of the same
  // feature, created in the store if the table lists none.
  int into = -1;
  uint8_t from = 0, at = 0, length = 0;
};

// clang-format off
const Function kFunctions[] = {
    // 0x1000 battery: function 0 is the battery model.
    {0x1000, 1, "04 0C 00 F0 05"},
    // 0x1001 battery voltage: function 0 is the battery model.
    {0x1001, 1, "01"},
    // 0x1800 generic test: echoes everything.
    {0x1800, 0, "", 16},
    // 0x1806 configurable properties
    {0x1806, 0, "03 00 01"},
    {0x1806, 1, "00 01 20", 1},
    {0x1806, 2, "C0 FF EE 01"},
    {0x1806, 3, ""},
    // 0x1814 change host
    {0x1814, 0, "03 01 00"},
    {0x1814, 1, "", 0, 0, 0, 1, 1},
    {0x1814, 2, "11 22 33"},
    {0x1814, 3, ""},
    // 0x1815 hosts: functions 3 and 4 are the host-name model.
    {0x1815, 0, "01 03"},
    {0x1815, 1, "00 01 02 01 16 20", 1},
    {0x1815, 2, "00 00 DE AD", 2},
    {0x1815, 5, ""},
    {0x1815, 6, ""},
    {0x1815, 7, "00 01 0A 00 05", 1},
    {0x1815, 8, ""},
    // 0x1981 keyboard backlight
    {0x1981, 0, "01 2C"},
    {0x1981, 1, "", 0, 0, 0, 0, 2},
    // 0x1B00 special keys
    {0x1B00, 0, "04"},
    {0x1B00, 1, "00 50 00 38 01"},
    // 0x1B03 special keys
    {0x1B03, 0, "04"},
    {0x1B03, 1, "00 52 00 39 03"},
    {0x1B03, 4, "00 00 01", 2},
    {0x1B03, 5, "", 3, 4, 2, 2, 1},
    // 0x1B04 special keys
    {0x1B04, 0, "05"},
    {0x1B04, 1, "00 C3 00 D7 11 22 33 44 55"},
    {0x1B04, 2, "00 00 01 00 C4", 2},
    {0x1B04, 3, "", 5, 2, 2, 2, 3},
    // 0x1BC0 HID usages
    {0x1BC0, 1, "02"},
    {0x1BC0, 2, "00 0C 00 E9 01"},
    // 0x1C00 remappable actions
    {0x1C00, 0, "05 01"},
    {0x1C00, 1, "00 56 02"},
    {0x1C00, 2, "00 00 01 C0 04", 2},
    {0x1C00, 3, "", 0, 2, 2, 2, 3},
    {0x1C00, 4, ""},
    {0x1C00, 5, "02"},
    {0x1C00, 6, "00 56"},
    // 0x1E00 hidden features
    {0x1E00, 0, "00"},
    {0x1E00, 1, "", 1, 0, 0, 0, 1},
    // 0x1F1F firmware properties: functions 1 to 4 are the property model.
    {0x1F1F, 0, "02"},
    {0x1F1F, 5, ""},
    {0x1F1F, 6, "00"},
    // 0x1F20 ADC measurement
    {0x1F20, 0, "0F A0 01"},
    {0x1F20, 1, ""},
    {0x1F20, 2, "02"},
    // 0x2005 button swap cancel
    {0x2005, 0, "00"},
    {0x2005, 1, "", 1, 0, 0, 0, 1},
    // 0x2110 smart shift
    {0x2110, 0, "02 1E 1E"},
    {0x2110, 1, "", 0, 0, 0, 0, 3},
    // 0x2121 high-resolution wheel
    {0x2121, 0, "08 0D"},
    {0x2121, 1, "05 10 20"},
    {0x2121, 2, "", 3, 1, 0, 0, 3},
    {0x2121, 3, "01"},
    // 0x2130 ratchet wheel
    {0x2130, 0, "00"},
    {0x2130, 1, "", 1, 0, 0, 0, 1},
    // 0x2201 sensor resolution
    {0x2201, 0, "01"},
    {0x2201, 1, "00 00 C8 E0 32 2E E0 00 00", 1},
    {0x2201, 2, "00 03 20 03 20", 1},
    {0x2201, 3, "", 3, 2, 1, 1, 2},
    // 0x2205 pointer scaling
    {0x2205, 0, "01 00"},
    {0x2205, 1, "", 2, 0, 0, 0, 2},
    // 0x2230 angle snapping
    {0x2230, 0, "01"},
    {0x2230, 1, "", 0, 0, 0, 0, 1},
    // 0x2240 surface tuning
    {0x2240, 0, "03"},
    {0x2240, 1, "01 02"},
    {0x2240, 2, "", 0, 1, 0, 0, 1},
    {0x2240, 3, ""},
    {0x2240, 4, ""},
    {0x2240, 5, "01 F4 00 64"},
    {0x2240, 6, "", 0, 5, 0, 0, 4},
    // 0x2400 hybrid tracking (any reporting mode is taken)
    {0x2400, 0, "01"},
    {0x2400, 1, "", 0, 0, 0, 0, 1},
    {0x2400, 2, "01"},
    {0x2400, 3, "", 0, 2, 0, 0, 1},
    // 0x40A2 Fn inversion
    {0x40A2, 0, "01"},
    {0x40A2, 1, "", 1, 0, 0, 0, 1},
    // 0x4220 lock keys
    {0x4220, 0, "05"},
    // 0x4521 disable keys
    {0x4521, 0, "1F"},
    {0x4521, 1, "00"},
    {0x4521, 2, "", 1, 1, 0, 0, 1},
    // 0x4522 disable keys by usage
    {0x4522, 0, "08"},
    {0x4522, 1, ""},
    {0x4522, 2, ""},
    {0x4522, 3, ""},
    // 0x4530 dual platform
    {0x4530, 0, "01"},
    {0x4530, 1, "", 0, 0, 0, 0, 1},
    // 0x4531 multi platform
    {0x4531, 0, "01 02 03"},
    {0x4531, 1, "00 02 00 0F", 1},
    {0x4531, 2, "00 01 02 01", 1},
    {0x4531, 3, "", 0, 2, 1, 2, 1},
    // 0x4540 keyboard layout
    {0x4540, 0, "07"},
    // 0x6010, 0x6012 gestures
    {0x6010, 0, "03"},
    {0x6010, 1, "", 0, 0, 0, 0, 1},
    {0x6012, 0, "03"},
    {0x6012, 1, "", 0, 0, 0, 0, 1},
    // 0x6100 touch pad
    {0x6100, 0, "03 E8 02 58 01"},
    {0x6100, 1, "00"},
    {0x6100, 2, "", 0, 1, 0, 0, 1},
    // 0x6500 gestures
    {0x6500, 0, "02"},
    {0x6500, 1, "00 01 01"},
    {0x6500, 2, "00 00 01", 2},
    {0x6500, 3, "", 0, 2, 2, 2, 1},
    {0x6500, 4, "00 00 00", 2},
    // 0x6501 gestures
    {0x6501, 0, "03 02 02"},
    {0x6501, 1, "00 01", 1},
    {0x6501, 3, "00 00", 1},
    {0x6501, 5, "00 02 01 F4", 1},
    {0x6501, 6, "00 0A 0B", 1},
    {0x6501, 7, "00 0C 0D", 1},
    {0x6501, 8, "", 1, 7, 1, 1, 2},
    // 0x8010 G keys
    {0x8010, 0, "06"},
    {0x8010, 1, "", 0, 2, 0, 0, 1},
    {0x8010, 2, "00"},
    // 0x8020 M keys
    {0x8020, 0, "03"},
    {0x8020, 1, ""},
    // 0x8030 MR key
    {0x8030, 0, ""},
    // 0x8060 report rate: function 2 is the rate model.
    {0x8060, 0, "8B"},
    // 0x8080 per-key lighting
    {0x8080, 0, "02 00 6C"},
    {0x8080, 1, "00 00 07 36", 1},
    {0x8080, 3, ""},
    {0x8080, 4, ""},
    {0x8080, 5, ""},
    // 0x8110 button spy
    {0x8110, 0, "03"},
    {0x8110, 1, "01"},
    {0x8110, 2, "01"},
    {0x8110, 3, "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"},
    {0x8110, 4, "", 16, 3, 0, 0, 16},
    // 0x8111 latency monitoring
    {0x8111, 0, "01"},
    {0x8111, 1, ""},
    // 0x8120 gaming attachments
    {0x8120, 0, "01"},
    {0x8120, 1, "00 12 34 56 78", 1},
    {0x8120, 2, ""},
    // 0x8123 force feedback
    {0x8123, 0, "04 01"},
    {0x8123, 1, "00 01", 1},
    {0x8123, 2, "02"},
    {0x8123, 3, ""},
    {0x8123, 4, ""},
    {0x8123, 5, ""},
    {0x8123, 6, "40"},
    {0x8123, 7, "", 0, 6, 0, 0, 1},
    {0x8123, 8, ""},
    // 0x8300 sidetone
    {0x8300, 0, "05"},
    {0x8300, 1, "", 0, 0, 0, 0, 1},
    // 0x8310 equalizer
    {0x8310, 0, "05 0C 0C F4"},
    {0x8310, 1, "00 00 7D 03 E8 1F 40", 1},
    {0x8310, 2, "02 04 06 08 0A"},
    {0x8310, 3, "", 0, 2, 0, 0, 5},
};
// clang-format on

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* c = text; *c != '\0';) {
    if (*c == ' ') {
      ++c;
      continue;
    }
    // Two characters make each byte and single spaces between pairs are skipped, so "0F A0" gives
    // {0x0F, 0xA0}; only digits and uppercase A to F map to their values.
    auto digit = [](char d) { return d <= '9' ? d - '0' : d - 'A' + 10; };
    out.push_back(static_cast<uint8_t>(digit(c[0]) << 4 | digit(c[1])));
    c += 2;
  }
  return out;
}

const Function* function_of(uint16_t feature, uint8_t fn) {
  for (const Function& f : kFunctions) {
    if (f.feature == feature && f.fn == fn) return &f;
  }
  return nullptr;
}

}  // namespace

const std::vector<uint16_t> kCatalogueFeatures = [] {
  std::vector<uint16_t> ids;
  for (const FeatureInfo& f : kFeatures) ids.push_back(f.id);
  return ids;
}();

// Each of these ids is also in kFeatures, so knows() accepts all of them; the order differs from
// the table's.
const std::vector<uint16_t> kMouseCatalogueFeatures = {0x0007, 0x1000, 0x1802, 0x1B04, 0x1E00,
                                                       0x1800, 0x2121, 0x2201, 0x2230, 0x2400,
                                                       0x8060, 0x8070, 0x8110};

// name_ and battery_ read the member config_, not the moved-from parameter, so config_ must be
// declared before them.
CatalogueModel::CatalogueModel(CatalogueConfig config)
    : config_(std::move(config)), name_(config_.friendlyName), battery_(config_.battery) {
  // Every table answer is parsed once into stored_; setters later patch these copies, never the
  // table.
  for (const Function& f : kFunctions) stored_[{f.feature, f.fn}] = hex(f.answer);
  // The first property is the text's bytes without the literal's trailing NUL; the second is four
  // bytes.
  properties_ = {std::vector<uint8_t>(std::begin("serial=SIM0001;batch=B-17;"),
                                      std::end("serial=SIM0001;batch=B-17;") - 1),
                 {0x01, 0x02, 0x03, 0x04}};
  // Staging starts as a copy of the committed values, so a staged write at a non-zero offset
  // extends the current value.
  staged_ = properties_;
  // Each zone starts with effect index -1 and no parameters, until function 3 of 0x8070 records a
  // choice.
  zoneEffect_.assign(config_.colorZones.size(), {-1, {}});
  zoneValue_.assign(config_.colorZones.size(), 0);
}

bool CatalogueModel::knows(uint16_t feature) const {
  return std::any_of(std::begin(kFeatures), std::end(kFeatures),
                     [&](const FeatureInfo& f) { return f.id == feature; });
}

uint8_t CatalogueModel::version(uint16_t feature) const {
  // 0x8070 reports the configured version rather than the 1 in kFeatures; the same value gates its
  // functions 4 to 13 in colorEffects().
  if (feature == 0x8070) return config_.colorEffectsVersion;
  for (const FeatureInfo& f : kFeatures) {
    if (f.id == feature) return f.version;
  }
  return 0;
}

uint8_t CatalogueModel::flags(uint16_t feature) const {
  for (const FeatureInfo& f : kFeatures) {
    if (f.id == feature) return f.flags;
  }
  return 0;
}

// Parameters of the latest request to any function of the feature, accepted or rejected; empty if
// none came.
std::vector<uint8_t> CatalogueModel::lastParams(uint16_t feature) const {
  auto it = last_.find(feature);
  return it == last_.end() ? std::vector<uint8_t>{} : it->second;
}

// Includes setter changes; empty both for unknown pairs and for entries whose answer is empty.
std::vector<uint8_t> CatalogueModel::stored(uint16_t feature, uint8_t fn) const {
  auto it = stored_.find({feature, fn});
  return it == stored_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<uint8_t> CatalogueModel::property(uint8_t index) const {
  return index < properties_.size() ? properties_[index] : std::vector<uint8_t>{};
}

uint16_t CatalogueModel::zoneValue(uint8_t zone) const {
  return zone < zoneValue_.size() ? zoneValue_[zone] : 0;
}

CatalogueModel::Result CatalogueModel::answer(uint16_t feature, uint8_t fn,
                                              const std::vector<uint8_t>& p) {
  // Recorded before dispatch, so lastParams() also reflects requests that are then rejected.
  last_[feature] = p;
  const uint16_t mv = battery_.millivolts;
  switch (feature) {
    case 0x0007:
      return friendlyName(fn, p);
    case 0x1000:
      // Only function 0 comes from the battery; other 0x1000 functions fall through to the table.
      if (fn == 0) return {0, {battery_.level, battery_.nextLevel, battery_.status}};
      break;
    case 0x1001:
      // Millivolts go out big-endian, then the flags byte: 3700 mV gives 0E 74.
      if (fn == 0) {
        return {0,
                {static_cast<uint8_t>(mv >> 8), static_cast<uint8_t>(mv), battery_.voltageFlags}};
      }
      break;
    case 0x1802:
      // Function 0 answers no bytes with the Result's third member set to true.
      if (fn == 0) return {0, {}, true};
      break;
    case 0x1815:
      if (fn == 3 || fn == 4) return hostName(fn, p);
      break;
    case 0x1F1F:
      if (fn >= 1 && fn <= 4) return properties(fn, p);
      break;
    case 0x8060:
      if (fn == 1) return {0, {reportRate_}};
      // Function 1 reads and function 2 sets the rate, which must be 1 to 8; a rejected value
      // leaves it unchanged, and function 0 goes to the table.
      if (fn == 2) {
        if (p[0] < 1 || p[0] > 8) return {kInvalidArgument, {}};
        reportRate_ = p[0];
        return {};
      }
      break;
    case 0x8070:
      // 0x0007 and 0x8070 return from their handlers for every function and never reach plain().
      return colorEffects(fn, p);
    default:
      break;
  }
  return plain(feature, fn, p);
}

CatalogueModel::Result CatalogueModel::plain(uint16_t feature, uint8_t fn,
                                             const std::vector<uint8_t>& p) {
  const Function* f = function_of(feature, fn);
  if (f == nullptr) return {kInvalidFunction, {}};
  // A setter copies length bytes of p, starting at from, into function into's stored answer at at,
  // growing it with zeros. Example: 0x1814 function 1 with p[0] = 2 turns function 0's answer 03
  // 01 00 into 03 02 00.
  if (f->into >= 0) {
    std::vector<uint8_t>& target = stored_[{feature, static_cast<uint8_t>(f->into)}];
    if (target.size() < static_cast<size_t>(f->at + f->length)) target.resize(f->at + f->length, 0);
    std::copy_n(p.begin() + f->from, f->length, target.begin() + f->at);
  }
  // The answer is a copy of the current stored bytes, zero-padded to echo, whose first echo bytes
  // are replaced by p's: 0x1806 function 1 with p[0] = 5 answers 05 01 20, and 0x1800 function 0
  // returns p's first 16 bytes.
  std::vector<uint8_t> bytes = stored_[{feature, fn}];
  if (bytes.size() < f->echo) bytes.resize(f->echo, 0);
  std::copy_n(p.begin(), f->echo, bytes.begin());
  return {0, bytes};
}

// ---- 0x0007: the name is kept as bytes; a piece written at an index replaces what follows ----

CatalogueModel::Result CatalogueModel::friendlyName(uint8_t fn, const std::vector<uint8_t>& p) {
  const std::string& def = config_.defaultFriendlyName;
  // A piece is 16 bytes: byte 0 is the requested index plus the configured skew, and bytes 1 to 15
  // copy text from that index, zero past its end. For a ten-letter name and index 8, bytes 1 and 2
  // hold the last two letters.
  auto piece = [&](const std::string& text) {
    std::vector<uint8_t> r(16, 0);
    r[0] = static_cast<uint8_t>(p[0] + config_.friendlyNamePieceSkew);
    for (size_t i = 0; i < 15 && p[0] + i < text.size(); ++i) {
      r[1 + i] = static_cast<uint8_t>(text[p[0] + i]);
    }
    return r;
  };
  switch (fn) {
    case 0:
      return {0,
              {static_cast<uint8_t>(name_.size()), config_.friendlyNameMax,
               static_cast<uint8_t>(def.size())}};
    case 1:
      return {0, piece(name_)};
    case 2:
      return {0, piece(def)};
    case 3: {
      const size_t at = p[0];
      if (at > name_.size()) return {kInvalidArgument, {}};
      // The written length is the position of the last non-zero byte among p[1..15], so inner
      // zeros stay and trailing ones go; the piece replaces everything from at. Example: name
      // ABCDEF with p = {3, 'X', 'Y', 0, ...} gives length 2 and name ABCXY.
      size_t length = 15;
      while (length > 0 && p[length] == 0) --length;
      // The new end must stay within friendlyNameMax; a rejected write leaves the name unchanged.
      if (at + length > config_.friendlyNameMax) return {kInvalidArgument, {}};
      name_ = name_.substr(0, at) + std::string(p.begin() + 1, p.begin() + 1 + length);
      return {0, {p[0]}};
    }
    case 4:
      name_ = def;
      return {};
    default:
      return {kInvalidFunction, {}};
  }
}

// ---- 0x1815: the first host's name, read and written in pieces of 14 bytes ----

CatalogueModel::Result CatalogueModel::hostName(uint8_t fn, const std::vector<uint8_t>& p) {
  // p[1] is the byte offset into the name; p[0] is only echoed and picks no host.
  const size_t offset = p[1];
  if (fn == 3) {
    std::vector<uint8_t> r(16, 0);
    // A read echoes p[0] and p[1], then gives up to 14 name bytes from the offset, zero past the
    // end.
    r[0] = p[0];
    r[1] = p[1];
    for (size_t i = 0; i < 14 && offset + i < hostName_.size(); ++i) {
      r[2 + i] = static_cast<uint8_t>(hostName_[offset + i]);
    }
    return {0, r};
  }
  // A write may start at the current end to append, but not beyond it.
  if (offset > hostName_.size()) return {kInvalidArgument, {}};
  std::string piece(p.begin() + 2, p.end());
  // Unlike the friendly name, the piece ends at its first zero: name HOST, offset 2 and piece ST2
  // followed by zeros give HOST2 and an answer of p[0], 5.
  piece.erase(std::find(piece.begin(), piece.end(), '\0'), piece.end());
  hostName_ = hostName_.substr(0, offset) + piece;
  return {0, {p[0], static_cast<uint8_t>(hostName_.size())}};
}

// ---- 0x1F1F: properties read in 16-byte pieces, written in 13-byte pieces then committed ----

CatalogueModel::Result CatalogueModel::properties(uint8_t fn, const std::vector<uint8_t>& p) {
  const uint8_t index = p[0];
  // The index is checked before the function, so any function with an index past the two
  // properties gets kInvalidArgument.
  if (index >= properties_.size()) return {kInvalidArgument, {}};
  // Big-endian in p[1] and p[2]: 01 00 is offset 256.
  const size_t offset = static_cast<size_t>(p[1] << 8 | p[2]);
  std::vector<uint8_t>& property = properties_[index];
  switch (fn) {
    case 1: {
      const size_t size = property.size();
      // Answers index, a fixed 0x01 and the committed size big-endian; a 26-byte property gives 00
      // 1A.
      return {0, {index, 0x01, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}};
    }
    case 2: {
      std::vector<uint8_t> r(16, 0);
      for (size_t i = 0; i < 16 && offset + i < property.size(); ++i) r[i] = property[offset + i];
      return {0, r};
    }
    case 3: {
      std::vector<uint8_t>& staged = staged_[index];
      // Staging writes the bytes after p[2] (13 of a 16-byte block) at the offset and drops
      // anything staged beyond it; offset 0 starts a new value and an offset past the staged end
      // is rejected.
      if (offset > staged.size()) return {kInvalidArgument, {}};
      if (offset == 0) staged.clear();
      staged.resize(offset);
      staged.insert(staged.end(), p.begin() + 3, p.end());
      return {};
    }
    case 4: {
      // Committing takes the staged bytes up to their last non-zero byte.
      std::vector<uint8_t> staged = staged_[index];
      while (!staged.empty() && staged.back() == 0) staged.pop_back();
      // Only this copy is trimmed, so staged_ keeps its trailing zeros; staging AB plus eleven
      // zeros at offset 0 commits a 2-byte value.
      property = staged;
      return {};
    }
    default:
      return {kInvalidFunction, {}};
  }
}

// ---- 0x8070: zones with their effects; version 1 functions answer only from version 1 on ----

CatalogueModel::Result CatalogueModel::colorEffects(uint8_t fn, const std::vector<uint8_t>& p) {
  const std::vector<ColorZone>& zones = config_.colorZones;
  // Every function reads p[0] as the zone, but only the functions that index a zone check zoneOk.
  const uint8_t zone = p[0];
  const bool zoneOk = zone < zones.size();
  const bool v1 = config_.colorEffectsVersion >= 1;
  // At version 0, functions 4 to 13 answer kInvalidFunction; 0 to 3 and 14 answer at any version.
  if (fn >= 4 && fn <= 13 && !v1) return {kInvalidFunction, {}};
  switch (fn) {
    case 0:
      return {0, {static_cast<uint8_t>(zones.size()), 0x12, 0x34, 0x56, 0x78}};
    case 1: {
      if (!zoneOk) return {kInvalidArgument, {}};
      const ColorZone& z = zones[zone];
      // With colorZoneWrongEcho set, the echoed zone is one higher: a request for zone 2 answers
      // 3.
      const uint8_t echo = config_.colorZoneWrongEcho ? static_cast<uint8_t>(zone + 1) : zone;
      return {0,
              {echo, static_cast<uint8_t>(z.location >> 8), static_cast<uint8_t>(z.location),
               static_cast<uint8_t>(z.effects.size()), z.byte4}};
    }
    case 2: {
      // p[1] must be below the zone's effect count; id, value1 and value2 follow zone and index,
      // big-endian.
      if (!zoneOk || p[1] >= zones[zone].effects.size()) return {kInvalidArgument, {}};
      const ColorEffect& e = zones[zone].effects[p[1]];
      return {0,
              {zone, p[1], static_cast<uint8_t>(e.id >> 8), static_cast<uint8_t>(e.id),
               static_cast<uint8_t>(e.value1 >> 8), static_cast<uint8_t>(e.value1),
               static_cast<uint8_t>(e.value2 >> 8), static_cast<uint8_t>(e.value2)}};
    }
    case 3:
      if (!zoneOk || p[1] >= zones[zone].effects.size()) return {kInvalidArgument, {}};
      // Keeps the chosen effect index and every parameter byte after p[1] for the zone.
      zoneEffect_[zone] = {p[1], std::vector<uint8_t>(p.begin() + 2, p.end())};
      return {};
    case 4:
      return {0, {p[0], p[1], nvConfig_[0], nvConfig_[1], nvConfig_[2]}};
    case 5:
      // Stores p[2..4] as the three bytes function 4 returns after echoing p[0] and p[1].
      std::copy_n(p.begin() + 2, 3, nvConfig_.begin());
      return {};
    case 6:
      return {0, {p[0], p[1], 0x00, 0x01, 0x00, 0x02, 0x80, 0x03, 0xFF, 0xFF}};
    case 7:
      return {0, {ledFlags_[0], ledFlags_[1]}};
    case 8:
      ledFlags_ = {p[0], p[1]};
      return {};
    case 9:
      if (!zoneOk) return {kInvalidArgument, {}};
      return {0, {static_cast<uint8_t>(0x40 + zone), 0xA0, 0xA1, 0xA2}};
    case 10:
    case 11:
      return {};
    case 12:
      if (!zoneOk) return {kInvalidArgument, {}};
      // Only the low byte is reported: after function 13 with p = {0, 01, 2C} the value is 300,
      // and function 12 ends with 2C.
      return {0, {zone, 0x0B, 0x0C, static_cast<uint8_t>(zoneValue_[zone])}};
    case 13:
      if (!zoneOk) return {kInvalidArgument, {}};
      zoneValue_[zone] = static_cast<uint16_t>(p[1] << 8 | p[2]);
      return {};
    case 14: {
      if (!zoneOk) return {kInvalidArgument, {}};
      // Answers the zone, p[1] with every bit flipped (0F gives F0), then the ten bytes 0x30 to
      // 0x39.
      std::vector<uint8_t> r = {zone, static_cast<uint8_t>(p[1] ^ 0xFF)};
      for (uint8_t i = 0; i < 10; ++i) r.push_back(static_cast<uint8_t>(0x30 + i));
      return {0, r};
    }
    default:
      return {kInvalidFunction, {}};
  }
}

}  // namespace sim
