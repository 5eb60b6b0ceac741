/*
 * Maps each configuration item number to its name and default value through one table.
 */
#include "devio/config_items.h"

#include "devio/error_record.h"

namespace devio {
namespace {

struct Item {
  const char* name;
  bool default_value;
};

// Indexed by the item numbers in config_items.h, so the entries follow that order.
constexpr Item kItems[config::kCount] = {
    {"bluetooth_active", false}, {"ble_active", false},       {"ble_monitor", true},
    {"use_blepp", false},        {"receivers_active", false}, {"direct_devices_active", false},
    {"gatt_option", false},      {"brb_workaround", true},
};

}  // namespace

const char* config_item_name(unsigned item) {
  return item < config::kCount ? kItems[item].name : "?";
}

bool config_item_default(unsigned item, bool* value) {
  // Numbers from kCount up are rejected with the error set; a null value pointer only checks the
  // number.
  if (item >= config::kCount) {
    set_error(InvalidConfigItem);
    return false;
  }
  if (value != nullptr) *value = kItems[item].default_value;
  return true;
}

}  // namespace devio
