// Reading bluetoothd's property dictionaries out of sd-bus messages.
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <string>
#include <vector>

#include "platform/src/bluetooth_bluez_model.h"

namespace platform::bluetooth::bluez {

// Each reads one value of its type at the message's read position; a negative errno on a
// malformed message. Values of types we do not use are skipped and read as empty.
int readVariant(sd_bus_message* m, Value& out);                              // v
int readProps(sd_bus_message* m, Props& out);                                // a{sv}
int readInterfaces(sd_bus_message* m, Interfaces& out);                      // a{sa{sv}}
int readObjects(sd_bus_message* m, std::map<std::string, Interfaces>& out);  // a{oa{sa{sv}}}
int readStrings(sd_bus_message* m, std::vector<std::string>& out);           // as
int readBytes(sd_bus_message* m, std::vector<uint8_t>& out);                 // ay

}  // namespace platform::bluetooth::bluez
