// The Qorp 1.0 register commands the receiver bus uses to enumerate and name its paired
// devices. Each takes the bus (the receiver itself), fails with Qrp10Error11 when given
// none, and leaves the reason of any failure in the thread's error record.
#pragma once

#include <string>

namespace devio {

class TesselBus;

class QRP10Command {
 public:
  // Asks the receiver to replay an arrival notification for every paired device; they
  // arrive before the command's answer.
  static bool set_receiver_connection_state(TesselBus* bus);
  // The number of connected devices (answer byte 5) and a second value (byte 6) that is
  // passed on as it is.
  static bool read_receiver_connection_state(TesselBus* bus, int* count, int* second_value);
  // The name the receiver keeps for the device in that slot.
  static bool read_receiver_paired_device_name(TesselBus* bus, int slot_index, std::string* name);
};

}  // namespace devio
