/*
 * Sends three register commands through the bus's register_command and turns their answers into
 * values for the caller. Each method refuses a null bus with Qrp10Error11. After a successful
 * command it checks that the answer is long enough for the fixed byte positions it reads, and sets
 * CommandResponseTooShort otherwise. Any failure returns false with its reason left by set_error,
 * and enter and exit log lines bracket every call.
 */
#include "devio/qrp10_command.h"

#include <algorithm>

#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/report.h"
#include "devio/tessel_bus.h"

namespace devio {
namespace {

LogContext g_log("QRP10Command");

constexpr Byte kConnectionStateRegister = 0x02;
constexpr Byte kReplayArrivals = 0x02;
constexpr Byte kPairingInformationRegister = 0xB5;
constexpr Byte kDeviceNameBase = 0x40;
// Seven bytes covers bytes 5 and 6, the last ones read_receiver_connection_state takes.
constexpr size_t kShortAnswerLength = 7;
constexpr size_t kNameAnswerLength = 16;
// In a name answer, byte 5 holds the name's length and the text starts at byte 6.
constexpr size_t kNameLengthByte = 5;
constexpr size_t kNameStart = 6;

const char* outcome(bool ok) {
  return ok ? "success" : "fail";
}

}  // namespace

bool QRP10Command::set_receiver_connection_state(TesselBus* bus) {
  DEVIO_LOG(g_log, kLogInfo, "QRP10Command::set_receiver_connection_state enter");
  if (bus == nullptr) {
    set_error(Qrp10Error11, "null device pointer passed to set_receiver_connection_state!");
    DEVIO_LOG(g_log, kLogError,
              "QRP10Command::set_receiver_connection_state exit (false, null device pointer)");
    return false;
  }
  std::vector<Byte> response;
  // The first parameter byte is kReplayArrivals and the other two are zero.
  const bool ok = bus->register_command(kSetShortRegister, kConnectionStateRegister,
                                        {kReplayArrivals, 0, 0}, response);
  DEVIO_LOG(g_log, kLogInfo, "QRP10Command::set_receiver_connection_state exit (%s)", outcome(ok));
  return ok;
}

bool QRP10Command::read_receiver_connection_state(TesselBus* bus, int* count, int* second_value) {
  DEVIO_LOG(g_log, kLogInfo, "QRP10Command::read_receiver_connection_state enter");
  if (bus == nullptr) {
    set_error(Qrp10Error11, "null device pointer passed to read_receiver_connection_state!");
    DEVIO_LOG(g_log, kLogError,
              "QRP10Command::read_receiver_connection_state exit (false, null device pointer)");
    return false;
  }
  std::vector<Byte> response;
  bool ok = bus->register_command(kGetShortRegister, kConnectionStateRegister, {0, 0, 0}, response);
  // The length check runs only after a successful command, so a command failure is never
  // overwritten by CommandResponseTooShort.
  if (ok && response.size() < kShortAnswerLength) {
    set_error(CommandResponseTooShort);
    ok = false;
  }
  if (ok) {
    // Either out-pointer may be null to skip that value; on failure neither is written.
    if (count) *count = response[5];
    if (second_value) *second_value = response[6];
  }
  DEVIO_LOG(g_log, kLogInfo, "QRP10Command::read_receiver_connection_state exit (%s)", outcome(ok));
  return ok;
}

bool QRP10Command::read_receiver_paired_device_name(TesselBus* bus, int slot_index,
                                                    std::string* name) {
  DEVIO_LOG(g_log, kLogInfo, "QRP10Command::read_receiver_paired_device_name enter");
  if (bus == nullptr) {
    set_error(Qrp10Error11, "null device pointer passed to read_receiver_paired_device_name!");
    DEVIO_LOG(g_log, kLogError,
              "QRP10Command::read_receiver_paired_device_name exit (false, null device pointer)");
    return false;
  }
  std::vector<Byte> response;
  bool ok =
      bus->register_command(kGetLongRegister, kPairingInformationRegister,
                            {static_cast<Byte>(kDeviceNameBase + slot_index), 0, 0}, response);
  if (ok && response.size() < kNameAnswerLength) {
    set_error(CommandResponseTooShort);
    ok = false;
  }
  if (ok && name) {
    // The length byte comes from the receiver: take no byte the answer does not hold.
    const size_t wanted = response[kNameLengthByte];
    // Example: a 16-byte answer whose length byte says 20 gives held 10, so n is 10 and the name
    // takes bytes 6 to 15.
    const size_t held = response.size() - kNameStart;
    const size_t n = std::min(wanted, held);
    name->assign(response.begin() + kNameStart, response.begin() + kNameStart + n);
  }
  DEVIO_LOG(g_log, kLogInfo, "QRP10Command::read_receiver_paired_device_name exit (%s)",
            outcome(ok));
  return ok;
}

}  // namespace devio
