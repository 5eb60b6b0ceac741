// The layout of the vendor protocol's reports (Qorp 1.0 registers, Qorp 2.0 features):
// building commands, taking answers and error reports apart.
//
// Every report is a std::vector<Byte> whose element 0 is the HID report id. Vectors built
// here are not padded: the transport pads to its collection's report length.
#pragma once

#include <cstddef>
#include <vector>

#include "devio/byte.h"
#include "devio/error_code.h"

namespace devio {

inline constexpr Byte kShortReportId = 0x10;
inline constexpr Byte kLongReportId = 0x11;
inline constexpr Byte kFlushReportId = 0x00;  // the receiver workaround's flush request

inline constexpr size_t kShortReportLength = 7;
inline constexpr size_t kDefaultLongReportLength = 20;
inline constexpr size_t kMinimumReadLength = 7;  // shorter reads are never decoded
inline constexpr size_t kHeaderLength = 4;

inline constexpr Byte kDirectDeviceIndex = 0xFF;  // a device opened directly, or the receiver

// Qorp 1.0 sub-ids the library sends.
inline constexpr Byte kSetShortRegister = 0x80;
inline constexpr Byte kGetShortRegister = 0x81;
inline constexpr Byte kGetLongRegister = 0x83;

// Error reports: byte 2 tells the generation.
inline constexpr Byte kQrp10ErrorSubId = 0x8F;
inline constexpr Byte kQrp20ErrorIndex = 0xFF;

// The receiver notifications, always taken as notifications.
constexpr bool is_receiver_notification_sub_id(Byte b) {
  return b == 0x40 || b == 0x41 || b == 0x49 || b == 0x4B;
}

// A Qorp 2.0 command for the feature at `feature_index`: 0xFF device index, function and
// software id in byte 3, then the parameters. Up to 3 parameter bytes give a 7-byte short
// report (shorter ones are left for the transport to pad); more give a long report.
std::vector<Byte> make_qrp20_command(Byte feature_index, unsigned function, unsigned swid,
                                     const std::vector<Byte>& params = {});

// The root ping: function 1 of feature index 0, parameters 00 00 and the ping byte, always
// a full short report.
std::vector<Byte> make_root_ping(Byte device_index, unsigned swid, Byte ping);

// A Qorp 1.0 register command: a full short report, parameters zero-filled (at most 3 used).
std::vector<Byte> make_qrp10_command(Byte device_index, Byte sub_id, Byte address,
                                     const std::vector<Byte>& params = {});

// Checks a Qorp 2.0 answer to `command` (function and software id as sent) and hands back
// its results (bytes 4 onwards). On failure fills the thread's error record:
// CommandResponseTooShort below 7 bytes, GeneralFailure "response does not match command"
// for a foreign header.
bool check_qrp20_response(const std::vector<Byte>& command, unsigned function, unsigned swid,
                          const std::vector<Byte>& response, std::vector<Byte>& results);

// Error reports.
bool is_qrp10_error(const std::vector<Byte>& report);
bool is_qrp20_error(const std::vector<Byte>& report);
// The device's error byte (byte 5; 0 when the report is too short to hold it).
Byte device_error_byte(const std::vector<Byte>& report);
// Device error codes to ErrorCode: 0..12 -> Qrp10Error0.., else Qrp10ErrorOther;
// 0..9 -> Qrp20Error0.., else Qrp20ErrorOther.
ErrorCode qrp10_error_code(Byte device_code);
ErrorCode qrp20_error_code(Byte device_code);
// The ErrorCode of an error report of either generation; NoError for any other report.
ErrorCode error_code_of_report(const std::vector<Byte>& report);

// True when `report` is an error report answering `command`: its bytes 3 and 4 repeat the
// command's bytes 2 and 3 and its device index is the command's, where a Qorp 1.0 error
// from index 0x00 also answers a command sent to 0xFF.
bool error_answers_command(const std::vector<Byte>& report, const std::vector<Byte>& command);

// True when `report` is a normal answer to `command`: bytes 1..3 equal, and for every
// position p, payload byte 4+p equal. A byte beyond the end of either vector counts as 0.
bool response_matches_command(const std::vector<Byte>& report, const std::vector<Byte>& command,
                              const std::vector<unsigned>& positions = {});

}  // namespace devio
