/*
 * Builds command reports and takes answers and error reports apart, all as byte vectors. Byte 0 is
 * the report id, byte 1 the device index and byte 2 the sub-id or feature index. Byte 3 holds the
 * address or the function and software id, and parameters start at byte 4. Reads of command or
 * answer bytes that may be missing go through at_or_zero, so a short vector compares as zeros
 * instead of being read past its end.
 */
#include "devio/report.h"

#include <algorithm>

#include "devio/error_record.h"

namespace devio {
namespace {

// A byte past the end reads as 0.
Byte at_or_zero(const std::vector<Byte>& v, size_t i) {
  return i < v.size() ? v[i] : 0;
}

}  // namespace

std::vector<Byte> make_qrp20_command(Byte feature_index, unsigned function, unsigned swid,
                                     const std::vector<Byte>& params) {
  // Sized once up front: growing a 4-byte vector by insert() draws a false -Warray-bounds
  // from g++ 12 at -O3.
  std::vector<Byte> report(kHeaderLength + params.size());
  // The id starts as short and becomes long only past 7 bytes: 3 parameters give 7 bytes and stay
  // short, while 4 give 8 and take kLongReportId.
  report[0] = kShortReportId;
  report[1] = kDirectDeviceIndex;
  report[2] = feature_index;
  // Each value is cut to its low nibble, so function 1 with software id 0xA gives 0x1A.
  report[3] = static_cast<Byte>(((function & 0x0F) << 4) | (swid & 0x0F));
  std::copy(params.begin(), params.end(), report.begin() + kHeaderLength);
  if (report.size() > kShortReportLength) report[0] = kLongReportId;
  return report;
}

std::vector<Byte> make_root_ping(Byte device_index, unsigned swid, Byte ping) {
  return {kShortReportId, device_index, 0x00, static_cast<Byte>(0x10 | (swid & 0x0F)),
          0x00,           0x00,         ping};
}

std::vector<Byte> make_qrp10_command(Byte device_index, Byte sub_id, Byte address,
                                     const std::vector<Byte>& params) {
  std::vector<Byte> report{kShortReportId, device_index, sub_id, address, 0, 0, 0};
  // Parameters beyond three are dropped, and missing ones stay zero.
  for (size_t i = 0; i < params.size() && i < 3; ++i) report[kHeaderLength + i] = params[i];
  return report;
}

bool check_qrp20_response(const std::vector<Byte>& command, unsigned function, unsigned swid,
                          const std::vector<Byte>& response, std::vector<Byte>& results) {
  if (response.size() < kMinimumReadLength) {
    set_error(CommandResponseTooShort);
    return false;
  }
  const Byte expected_fn = static_cast<Byte>(((function & 0x0F) << 4) | (swid & 0x0F));
  // The device index (byte 1) is not compared, only the feature index and the function and
  // software id byte.
  if (response[2] != at_or_zero(command, 2) || response[3] != expected_fn) {
    set_error(GeneralFailure, "response does not match command");
    return false;
  }
  // The results run to the end of the answer, so any padding comes with them.
  results.assign(response.begin() + kHeaderLength, response.end());
  return true;
}

bool is_qrp10_error(const std::vector<Byte>& report) {
  return report.size() > 2 && report[2] == kQrp10ErrorSubId;
}

bool is_qrp20_error(const std::vector<Byte>& report) {
  return report.size() > 2 && report[2] == kQrp20ErrorIndex;
}

Byte device_error_byte(const std::vector<Byte>& report) {
  return at_or_zero(report, 5);
}

ErrorCode qrp10_error_code(Byte device_code) {
  // Device code 5 gives Qrp10Error0 + 5, while 13 or more gives Qrp10ErrorOther.
  return device_code <= 12 ? static_cast<ErrorCode>(Qrp10Error0 + device_code) : Qrp10ErrorOther;
}

ErrorCode qrp20_error_code(Byte device_code) {
  return device_code <= 9 ? static_cast<ErrorCode>(Qrp20Error0 + device_code) : Qrp20ErrorOther;
}

ErrorCode error_code_of_report(const std::vector<Byte>& report) {
  // The two generations use different byte-2 markers, so at most one test can match.
  if (is_qrp10_error(report)) return qrp10_error_code(device_error_byte(report));
  if (is_qrp20_error(report)) return qrp20_error_code(device_error_byte(report));
  return NoError;
}

bool error_answers_command(const std::vector<Byte>& report, const std::vector<Byte>& command) {
  // Bytes 1 to 4 are read below.
  if (report.size() < 5) return false;
  // An error report moves the command's bytes 2 and 3 one place right, behind its own marker at
  // byte 2.
  const bool same_target =
      report[3] == at_or_zero(command, 2) && report[4] == at_or_zero(command, 3);
  if (!same_target) return false;
  const Byte index = report[1];
  const Byte command_index = at_or_zero(command, 1);
  if (is_qrp10_error(report)) {
    // A receiver answers for itself with index 0x00 even when addressed as 0xFF.
    return index == command_index || (index == 0x00 && command_index == kDirectDeviceIndex);
  }
  if (is_qrp20_error(report)) return index == command_index;
  return false;
}

bool response_matches_command(const std::vector<Byte>& report, const std::vector<Byte>& command,
                              const std::vector<unsigned>& positions) {
  // Byte 0, the report id, is not compared, so a short command can match a long answer.
  for (size_t i = 1; i <= 3; ++i) {
    if (at_or_zero(report, i) != at_or_zero(command, i)) return false;
  }
  for (unsigned p : positions) {
    // Positions count from the payload: p = 0 compares byte 4.
    if (at_or_zero(report, kHeaderLength + p) != at_or_zero(command, kHeaderLength + p)) {
      return false;
    }
  }
  return true;
}

}  // namespace devio
