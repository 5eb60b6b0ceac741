/*
 * Drives an LED control feature with raw byte queries: each method checks the LED number, sends
 * one function code and its parameter bytes through Exchange, and reads the reply at byte offsets
 * that Exchange's minimum length covers. The text helpers name LED types, capability bits and
 * non-volatile codes for the debug log.
 */
#include "devio/features/feature1300_led_control.h"

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature1300LEDControl");

// Function codes sent as the query's function number; each public method uses exactly one, and
// both GetLEDState overloads share kGetLEDState.
enum Function : int {
  kGetLEDCount = 0,
  kGetLEDInfo = 1,
  kHasSWControl = 2,
  kSetSWControl = 3,
  kGetLEDState = 4,
  kSetLEDState = 5,
  kGetNvConfig = 6,
  kSetNvConfig = 7,
};

// Reply bytes GetLEDInfo needs: index, type, physical count, two capability bytes and the NV
// capability code.
constexpr size_t kLEDInfoLength = 6;

// The LED number travels in one byte: anything else would address another LED.
bool ValidLED(int led, const char* operation) {
  if (led >= 0 && led <= 0xFF) return true;
  DEVIO_LOG(g_log, kLogDebug, "Feature1300LEDControl::%s has invalid index", operation);
  // Records an error before returning false, so no query is sent for an out-of-range LED.
  set_error(Qrp20Error2);
  return false;
}

// Hi and Lo split a 16-bit value into its big-endian byte pair: 0x1234 gives 0x12 then 0x34.
Byte Hi(uint16_t v) {
  return static_cast<Byte>(v >> 8);
}
Byte Lo(uint16_t v) {
  return static_cast<Byte>(v);
}

}  // namespace

void register_feature1300_led_control() {
  register_feature_class<Feature1300LEDControl>(IFeature1300LEDControl::kId, &g_log);
}

const char* led_type_text(int type) {
  switch (type) {
    case IFeature1300LEDControl::Battery:
      return "Battery";
    case IFeature1300LEDControl::DPI:
      return "DPI";
    case IFeature1300LEDControl::Profile:
      return "Profile";
    case IFeature1300LEDControl::Logo:
      return "Logo";
    case IFeature1300LEDControl::Cosmetic:
      return "Cosmetic";
    default:
      return "Unknown";
  }
}

// Adds one word per set bit among the low eight, each followed by a space: 0x0003 gives "Off On ";
// higher bits are ignored.
std::string led_capabilities_text(uint16_t capabilities) {
  static const char* const kWords[8] = {"Off ",    "On ",       "Blink ",     "Traveling ",
                                        "RampUp ", "RampDown ", "HeartBeat ", "Breathing "};
  std::string text;
  for (int bit = 0; bit < 8; ++bit) {
    if (capabilities & (1u << bit)) text += kWords[bit];
  }
  return text;
}

const char* led_nv_capabilities_text(int nvCapabilities) {
  // Only the exact codes 1, 2 and 4 have names; zero, any combination such as 3, and other values
  // all read as None.
  switch (nvCapabilities) {
    case 1:
      return "AlwaysOff";
    case 2:
      return "AlwaysOn";
    case 4:
      return "OnThenOff";
    default:
      return "None";
  }
}

Feature1300LEDControl::Feature1300LEDControl(Byte index, std::weak_ptr<IDevice> device)
    : Feature(IFeature1300LEDControl::kId, index, std::move(device)) {}

bool Feature1300LEDControl::Exchange(const char* operation, int function, const Params& params,
                                     size_t need, std::vector<Byte>& result) {
  if (!sendFeatureQuery(Query(function).with(params).need(need), result)) {
    // Separates a reply shorter than need from every other failure so the trace says which
    // happened.
    if (error_record().err == CommandResponseTooShort) {
      DEVIO_LOG(g_log, kLogDebug, "Feature1300LEDControl::%s response too short", operation);
    } else {
      DEVIO_LOG(g_log, kLogDebug, "Feature1300LEDControl::%s failed", operation);
    }
    return false;
  }
  return true;
}

bool Feature1300LEDControl::GetLEDCount(int* count) {
  std::vector<Byte> r;
  if (!Exchange("GetLEDCount", kGetLEDCount, {}, 1, r)) return false;
  if (count) *count = r[0];
  return true;
}

bool Feature1300LEDControl::GetLEDInfo(int led, LEDInfo* info) {
  if (!ValidLED(led, "GetLEDInfo")) return false;
  std::vector<Byte> r;
  if (!Exchange("GetLEDInfo", kGetLEDInfo, {static_cast<Byte>(led)}, kLEDInfoLength, r)) {
    return false;
  }
  LEDInfo decoded;
  decoded.index = r[0];
  decoded.type = r[1];
  decoded.physicalLEDs = r[2];
  // Capabilities arrive big-endian in bytes 3 and 4: 0x00 and 0x81 give 0x0081, logged as Off
  // Breathing.
  decoded.capabilities = static_cast<uint16_t>(r[3] << 8 | r[4]);
  decoded.nvCapabilities = r[5];
  DEVIO_LOG(g_log, kLogDebug,
            "LED[%d]: type=%s physicalLEDs=%d capabilities=( %s) nvCapabilities=%s", decoded.index,
            led_type_text(decoded.type), decoded.physicalLEDs,
            led_capabilities_text(decoded.capabilities).c_str(),
            led_nv_capabilities_text(decoded.nvCapabilities));
  // The decoded record is logged even when info is null; the index stored is the one the device
  // sent back, not the requested led.
  if (info) *info = decoded;
  return true;
}

bool Feature1300LEDControl::HasSWControl(bool* flag) {
  std::vector<Byte> r;
  if (!Exchange("HasSWControl", kHasSWControl, {}, 1, r)) return false;
  if (flag) *flag = r[0] != 0;
  return true;
}

bool Feature1300LEDControl::SetSWControl(Byte value) {
  std::vector<Byte> r;
  return Exchange("SetSWControl", kSetSWControl, {value}, 0, r);
}

bool Feature1300LEDControl::GetLEDState(int led, int* state) {
  if (!ValidLED(led, "GetLEDState")) return false;
  std::vector<Byte> r;
  if (!Exchange("GetLEDState", kGetLEDState, {static_cast<Byte>(led)}, 2, r)) return false;
  if (state) *state = r[1];
  return true;
}

bool Feature1300LEDControl::GetLEDState(int led, int* state, int* second, bool* flag, int* value) {
  if (!ValidLED(led, "GetLEDState")) return false;
  std::vector<Byte> r;
  if (!Exchange("GetLEDState", kGetLEDState, {static_cast<Byte>(led)}, 2, r)) return false;
  // A short answer carries no more than the state: what it leaves out reads as absent.
  auto at = [&](size_t i) -> int { return i < r.size() ? r[i] : 0; };
  // Only a byte of exactly 1 at index 4 marks the value as present: a reply {n, 5, x, 7, 1, 9}
  // gives state 5, second 7, flag true, value 9, while a two-byte reply gives second 0, flag
  // false, value 0.
  const bool present = at(4) == 1;
  if (state) *state = r[1];
  if (second) *second = at(3);
  if (flag) *flag = present;
  if (value) *value = present ? at(5) : 0;
  return true;
}

bool Feature1300LEDControl::SetLEDState(int led, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  if (!ValidLED(led, "SetLEDState")) return false;
  std::vector<Byte> r;
  // The request is nine bytes: the LED number, then a, b, c and d each high byte first.
  return Exchange("SetLEDState", kSetLEDState,
                  {static_cast<Byte>(led), Hi(a), Lo(a), Hi(b), Lo(b), Hi(c), Lo(c), Hi(d), Lo(d)},
                  0, r);
}

bool Feature1300LEDControl::GetNvConfig(int led, int* value) {
  if (!ValidLED(led, "GetNvConfig")) return false;
  std::vector<Byte> r;
  if (!Exchange("GetNvConfig", kGetNvConfig, {static_cast<Byte>(led)}, 2, r)) return false;
  if (value) *value = r[1];
  return true;
}

bool Feature1300LEDControl::SetNvConfig(int led, int value) {
  if (!ValidLED(led, "SetNvConfig")) return false;
  std::vector<Byte> r;
  // value is truncated to its low byte, so 0x101 is sent as 0x01.
  return Exchange("SetNvConfig", kSetNvConfig, {static_cast<Byte>(led), static_cast<Byte>(value)},
                  0, r);
}

}  // namespace devio
