// --list: the devices the tool can see, with their firmware and whether each is up to
// date, found by the same drivers as an update and judged by the same rules; nothing is
// started, stopped or written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/arvex_dfu_dlg.h"

namespace app {

struct ListedDevice {
  // "mouse", "mouse-bootloader", "receiver", "receiver-bootloader", "paired-device".
  std::string kind;
  std::string firmware;          // empty when it cannot be read
  std::optional<bool> upToDate;  // empty when it cannot be told
  std::string description;       // for people: "the mouse on its cable" ...
  EngineHandle handle = 0;       // receiver side: the engine's handle
  EngineHandle parent = 0;       // a paired device: its receiver's handle
};

struct DeviceListing {
  std::vector<ListedDevice> devices;
  bool anyOutOfDate() const;
};

// How long the listing waits for more devices to show up after the last one did, and in
// all. Milliseconds on the steady clock.
inline constexpr int64_t kListSettleMs = 1500;
inline constexpr int64_t kListLimitMs = 8000;

// Finds the devices through `drivers` (the mouse driver and the receiver driver only) and
// judges them. Returns once no device has shown up for kListSettleMs, or after
// kListLimitMs.
DeviceListing ListDevices(DialogDrivers drivers, int64_t settleMs = kListSettleMs,
                          int64_t limitMs = kListLimitMs);

// The listing as lines for people.
std::vector<std::string> ListingLines(const DeviceListing& listing);

}  // namespace app
