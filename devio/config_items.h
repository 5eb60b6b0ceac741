// The device manager's eight boolean configuration items.
#pragma once

namespace devio {

namespace config {
inline constexpr unsigned bluetooth_active = 0;
inline constexpr unsigned ble_active = 1;
inline constexpr unsigned ble_monitor = 2;
inline constexpr unsigned use_blepp = 3;
inline constexpr unsigned receivers_active = 4;
inline constexpr unsigned direct_devices_active = 5;
inline constexpr unsigned gatt_option = 6;     // process-wide, shared by every manager
inline constexpr unsigned brb_workaround = 7;  // receivers that answer one command late
inline constexpr unsigned kCount = 8;
}  // namespace config

// The item's name ("ble_monitor"), or "?" above 7.
const char* config_item_name(unsigned item);

// The item's default. False with InvalidConfigItem in the thread's error record above 7.
bool config_item_default(unsigned item, bool* value);

}  // namespace devio
