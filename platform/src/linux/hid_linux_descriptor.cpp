/*
 * Walks a HID report descriptor's short items in one forward pass and builds one Caps per
 * top-level collection. It keeps the global state, with its push/pop stack, and the local usages
 * that each main item uses up. Input, output and feature items inside a top-level collection
 * become button or value caps and add their bits to a total per kind and report id. Nested
 * collections only raise the link node count. When the top-level collection closes, or the data
 * ends inside it, finish turns those totals into byte lengths and appends the Caps. Locals are
 * cleared after every main item, so usages never carry over to the next one.
 */
#include "platform/src/linux/hid_linux_descriptor.h"

#include <algorithm>
#include <map>
#include <utility>

namespace platform::hid::linux_hid {
namespace {

// Limits that keep a hostile descriptor from costing more than a small, fixed amount.
constexpr size_t kMaxUsagesPerItem = 256;
// A push beyond this depth is ignored, while its matching pop still removes the newest stored
// state.
constexpr size_t kMaxGlobalStack = 32;
// Once a collection holds this many button and value caps together, later main items still add
// their bits to the report lengths but make no caps.
constexpr size_t kMaxCapsPerCollection = 4096;

// These values index longest[] in finish and form the first half of a Collection::bits key, so
// they must stay 0 to 2.
enum Kind { kInput = 0, kOutput = 1, kFeature = 2 };

// The global item state that a Push saves and a Pop restores; main items read it but never change
// it.
struct Globals {
  uint16_t usagePage = 0;
  int32_t logicalMin = 0;
  int32_t logicalMax = 0;
  // The parser holds this and reportCount to at most 0xFFFF, so their product fits easily in 64
  // bits.
  uint32_t reportSize = 0;
  // Stays 0 until a Report ID item appears, so a descriptor without ids counts all its reports
  // under id 0.
  uint8_t reportId = 0;
  uint32_t reportCount = 0;
};

struct UsageEntry {
  uint32_t min = 0;  // a 32-bit usage has its page in the high half; 0 there means "current"
  uint32_t max = 0;
  bool isRange = false;
};

// For example, 0x00090003 gives page 9 whatever the current page, while 0x0003 with current page 1
// gives page 1.
uint16_t pageOf(uint32_t usage, uint16_t currentPage) {
  uint16_t high = static_cast<uint16_t>(usage >> 16);
  return high != 0 ? high : currentPage;
}

// Holds the local items since the last main item: single usages, and at most one Usage
// Minimum/Maximum pair, where a later item of either kind replaces the earlier one.
struct Locals {
  std::vector<UsageEntry> usages;
  bool haveMin = false, haveMax = false;
  uint32_t usageMin = 0, usageMax = 0;
  uint8_t minSize = 0;

  // Resets every local, including a half-given min/max pair, as each main item requires.
  void clear() { *this = Locals{}; }
  // The usages named since the last main item, with a pending min/max pair as a range.
  // A range runs within one usage page: one whose ends lie on different pages, or whose
  // maximum is below its minimum, stands for its minimum alone.
  std::vector<UsageEntry> entries(uint16_t currentPage) const {
    std::vector<UsageEntry> out = usages;
    // The pair goes after the single usages, and only while the list is below its cap; a Usage
    // Maximum without a minimum is dropped.
    if (haveMin && out.size() < kMaxUsagesPerItem) {
      const uint32_t page = pageOf(usageMin, currentPage);
      // The page is written into the high half so later code needs no current page: minimum 0x10
      // on page 9 becomes 0x00090010.
      const uint32_t first = page << 16 | (usageMin & 0xFFFF);
      // Minimum 0x01 and maximum 0x08 on page 9 give the range 0x00090001..0x00090008; a maximum
      // of 0x00, or one on page 0x0A, leaves 0x00090001 alone.
      const bool range = haveMax && pageOf(usageMax, currentPage) == page &&
                         (usageMax & 0xFFFF) >= (usageMin & 0xFFFF);
      out.push_back({first, range ? page << 16 | (usageMax & 0xFFFF) : first, range});
    }
    return out;
  }
};

// One top-level collection being built: its caps, plus the bits each (kind, report id) has
// declared so far, which only finish reads.
struct Collection {
  Caps caps;
  std::map<std::pair<int, uint8_t>, uint64_t> bits;  // (kind, report id) -> report bits
};

// Saturates instead of wrapping: 70000 becomes 65535.
uint16_t clamp16(uint64_t v) {
  return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF));
}

// Sign-extends by the item's data size: one byte 0xFF gives -1, two bytes 0x00FF give 255, and an
// empty item gives 0.
int32_t signedValue(uint32_t raw, uint8_t size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(raw);
    case 2:
      return static_cast<int16_t>(raw);
    default:
      return static_cast<int32_t>(raw);
  }
}

// Each kind's length is its longest report across ids, in whole bytes plus the id byte: 20 input
// bits under id 1 and 9 under id 2 give 3 + 1 = 4. A kind with no bits keeps length 0. The caps
// are moved out, so the Collection must be reset before reuse.
void finish(Collection& c, std::vector<Caps>& out) {
  uint64_t longest[3] = {0, 0, 0};
  for (const auto& [key, bits] : c.bits) {
    if (bits == 0) continue;
    longest[key.first] = std::max(longest[key.first], (bits + 7) / 8 + 1);
  }
  auto length = [](uint64_t bytes) {
    return static_cast<uint16_t>(std::min<uint64_t>(bytes, kMaxReportLength));
  };
  c.caps.inputReportByteLength = length(longest[kInput]);
  c.caps.outputReportByteLength = length(longest[kOutput]);
  c.caps.featureReportByteLength = length(longest[kFeature]);
  out.push_back(std::move(c.caps));
}

void addMainItem(Collection& c, int kind, uint32_t flags, const Globals& g,
                 const std::vector<UsageEntry>& named) {
  // Every main item, padding included, adds its bits before any cap is made, so constant fields
  // still lengthen the report.
  uint64_t bits = static_cast<uint64_t>(g.reportSize) * g.reportCount;
  c.bits[{kind, g.reportId}] += bits;
  if ((flags & 0x01) != 0 || g.reportCount == 0 || g.reportSize == 0) return;  // padding

  auto& values = kind == kInput    ? c.caps.inputValueCaps
                 : kind == kOutput ? c.caps.outputValueCaps
                                   : c.caps.featureValueCaps;
  auto& buttons = kind == kInput    ? c.caps.inputButtonCaps
                  : kind == kOutput ? c.caps.outputButtonCaps
                                    : c.caps.featureButtonCaps;
  uint16_t& indices = kind == kInput    ? c.caps.numberInputDataIndices
                      : kind == kOutput ? c.caps.numberOutputDataIndices
                                        : c.caps.numberFeatureDataIndices;
  if (values.size() + buttons.size() >= kMaxCapsPerCollection) return;

  std::vector<UsageEntry> entries = named;
  // A main item with no usage still gets one cap, with usage 0 on the current page.
  if (entries.empty()) entries.push_back({});
  const bool variable = (flags & 0x02) != 0;
  // Arrays (bit 1 clear) and one-bit variable fields become buttons, and wider variable fields
  // become values. For example, eight one-bit fields with usages 1..8 make one button cap.
  const bool isButton = !variable || g.reportSize == 1;

  // A range counts its low 16-bit ends inclusive, so 0x00090001..0x00090008 gives 8 indices; a
  // single usage gives 1.
  auto indexCount = [](const UsageEntry& e) -> uint64_t {
    return e.isRange ? static_cast<uint64_t>(static_cast<uint16_t>(e.max)) -
                           static_cast<uint16_t>(e.min) + 1
                     : 1;
  };
  // Counting continues from the indices earlier items of this kind used, and the stored total
  // saturates at 0xFFFF.
  uint64_t total = indices;
  if (isButton) {
    for (const auto& e : entries) {
      ButtonCap b;
      b.reportId = g.reportId;
      b.usagePage = pageOf(e.min, g.usagePage);
      b.usage = static_cast<uint16_t>(e.min);
      b.usageMax = static_cast<uint16_t>(e.max);
      b.isRange = e.isRange;
      buttons.push_back(b);
      total += indexCount(e);
    }
  } else {
    // Several single usages share the item's fields one by one; the last takes the rest.
    size_t n = std::min<size_t>(entries.size(), g.reportCount);
    for (size_t i = 0; i < n; ++i) {
      const auto& e = entries[i];
      ValueCap v;
      v.reportId = g.reportId;
      v.usagePage = pageOf(e.min, g.usagePage);
      v.usage = static_cast<uint16_t>(e.min);
      v.usageMax = static_cast<uint16_t>(e.max);
      v.isRange = e.isRange;
      v.bitSize = clamp16(g.reportSize);
      v.reportCount = clamp16(i + 1 < n ? 1 : g.reportCount - (n - 1));
      v.logicalMin = g.logicalMin;
      v.logicalMax = g.logicalMax;
      values.push_back(v);
      total += indexCount(e);
    }
  }
  indices = clamp16(total);
}

}  // namespace

// Null data gives an empty result. Each short item carries 0, 1, 2 or 4 data bytes, chosen by the
// low two prefix bits.
ParsedDescriptor parseReportDescriptor(const uint8_t* data, size_t size) {
  ParsedDescriptor result;
  if (data == nullptr) return result;
  Globals globals;
  std::vector<Globals> stack;
  Locals locals;
  Collection current;
  // True only inside a top-level collection; main items outside one are ignored but still clear
  // the locals.
  bool inCollection = false;
  // Counts every open collection, including ones opened while no top-level collection is being
  // built.
  size_t depth = 0;

  size_t pos = 0;
  while (pos < size) {
    const uint8_t prefix = data[pos];
    // The byte after the prefix gives the data length, and the whole item takes 3 + length bytes.
    if (prefix == 0xFE) {  // long item: skipped
      if (size - pos < 3) break;
      size_t length = data[pos + 1];
      if (size - pos - 3 < length) break;
      pos += 3 + length;
      continue;
    }
    static constexpr uint8_t kSizes[4] = {0, 1, 2, 4};
    const uint8_t dataSize = kSizes[prefix & 0x03];
    // Since pos < size here, size - pos - 1 cannot underflow.
    if (size - pos - 1 < dataSize) break;  // truncated item
    uint32_t value = 0;
    for (uint8_t i = 0; i < dataSize; ++i)
      value |= static_cast<uint32_t>(data[pos + 1 + i]) << (8 * i);
    pos += 1 + dataSize;
    const uint8_t type = (prefix >> 2) & 0x03;
    const uint8_t tag = prefix >> 4;

    if (type == 0) {  // main
      switch (tag) {
        case 0x8:
        case 0x9:
        case 0xB:
          if (inCollection) {
            int kind = tag == 0x8 ? kInput : tag == 0x9 ? kOutput : kFeature;
            // Each main item takes the locals as they stand, with any pending min/max pair already
            // folded into a range.
            addMainItem(current, kind, value, globals, locals.entries(globals.usagePage));
          }
          break;
        case 0xA:  // collection
          // A top-level collection takes its usage from the first local usage, and a fresh
          // Collection replaces the one moved out before.
          if (depth == 0) {
            current = Collection{};
            inCollection = true;
            auto entries = locals.entries(globals.usagePage);
            uint32_t usage = entries.empty() ? 0 : entries.front().min;
            current.caps.usagePage = pageOf(usage, globals.usagePage);
            current.caps.usage = static_cast<uint16_t>(usage);
            current.caps.numberLinkCollectionNodes = 1;
          } else if (inCollection) {
            current.caps.numberLinkCollectionNodes =
                clamp16(current.caps.numberLinkCollectionNodes + 1ull);
          }
          ++depth;
          break;
        case 0xC:  // end collection
          // An End Collection at depth 0 is ignored; only the one that brings the depth back to 0
          // finishes the caps.
          if (depth > 0 && --depth == 0 && inCollection) {
            finish(current, result.collections);
            inCollection = false;
          }
          break;
        default:
          break;
      }
      locals.clear();
    } else if (type == 1) {  // global
      switch (tag) {
        case 0x0:
          globals.usagePage = static_cast<uint16_t>(value);
          break;
        case 0x1:
          globals.logicalMin = signedValue(value, dataSize);
          break;
        case 0x2:
          globals.logicalMax = signedValue(value, dataSize);
          break;
        case 0x7:
          globals.reportSize = std::min<uint32_t>(value, 0xFFFF);
          break;
        case 0x8:
          globals.reportId = static_cast<uint8_t>(value);
          // A Report ID item anywhere, even outside all collections, marks the whole descriptor as
          // using ids.
          result.usesReportIds = true;
          break;
        case 0x9:
          globals.reportCount = std::min<uint32_t>(value, 0xFFFF);
          break;
        case 0xA:
          // A Push stores a copy of the whole global state; a Pop on an empty stack is ignored.
          if (stack.size() < kMaxGlobalStack) stack.push_back(globals);
          break;
        case 0xB:
          if (!stack.empty()) {
            globals = stack.back();
            stack.pop_back();
          }
          break;
        default:
          break;
      }
    } else if (type == 2) {  // local
      // A 4-byte usage carries its own page; a shorter one takes the current page.
      uint32_t usage = dataSize == 4 ? value : (value & 0xFFFF);
      switch (tag) {
        case 0x0:
          // Single usages beyond the cap are dropped.
          if (locals.usages.size() < kMaxUsagesPerItem)
            locals.usages.push_back({usage, usage, false});
          break;
        case 0x1:
          // A repeated Usage Minimum or Maximum overwrites the earlier one.
          locals.haveMin = true;
          locals.usageMin = usage;
          break;
        case 0x2:
          locals.haveMax = true;
          locals.usageMax = usage;
          break;
        default:
          break;
      }
    }
  }
  if (inCollection) finish(current, result.collections);  // cut short: keep what was read
  return result;
}

}  // namespace platform::hid::linux_hid
