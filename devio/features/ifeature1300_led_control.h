// Feature 0x1300: the device's LEDs, what each is for, host control, their current state
// and the state each keeps in non-volatile memory.
#pragma once

#include <cstdint>
#include <string>

#include "devio/byte.h"

namespace devio {

class IFeature1300LEDControl {
 public:
  static constexpr int kId = 0x1300;

  // What the LED is for, as the device reports it.
  enum LEDType : int { Battery = 1, DPI = 2, Profile = 3, Logo = 4, Cosmetic = 5 };

  struct LEDInfo {
    int index = 0;  // the number to address this LED by in later commands
    int type = 0;   // LEDType, or another value ("Unknown")
    int physicalLEDs = 0;
    uint16_t capabilities = 0;  // low byte: Off, On, Blink, Traveling, RampUp, ... (bit 0 up)
    int nvCapabilities = 0;     // 1 AlwaysOff, 2 AlwaysOn, 4 OnThenOff
  };

  virtual ~IFeature1300LEDControl() = default;

  virtual bool GetLEDCount(int* count) = 0;
  // `led` is a position from 0 to count - 1; the record tells the index to use afterwards.
  virtual bool GetLEDInfo(int led, LEDInfo* info) = 0;
  virtual bool HasSWControl(bool* flag) = 0;
  virtual bool SetSWControl(Byte value) = 0;
  virtual bool GetLEDState(int led, int* state) = 0;
  // `flag` and `value` are set only when the device says the value is there.
  virtual bool GetLEDState(int led, int* state, int* second, bool* flag, int* value) = 0;
  virtual bool SetLEDState(int led, uint16_t a, uint16_t b, uint16_t c, uint16_t d) = 0;
  virtual bool GetNvConfig(int led, int* value) = 0;
  virtual bool SetNvConfig(int led, int value) = 0;
};

// "Battery", "DPI", "Profile", "Logo", "Cosmetic", or "Unknown".
const char* led_type_text(int type);
// The words of the capability bits 0 to 7 that are set, each followed by a space.
std::string led_capabilities_text(uint16_t capabilities);
// "AlwaysOff", "AlwaysOn", "OnThenOff", or "None".
const char* led_nv_capabilities_text(int nvCapabilities);

}  // namespace devio
