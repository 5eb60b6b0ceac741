#pragma once

#include "devio/feature.h"
#include "devio/features/ifeature1300_led_control.h"

namespace devio {

class Feature1300LEDControl : public Feature, public IFeature1300LEDControl {
 public:
  Feature1300LEDControl(Byte index, std::weak_ptr<IDevice> device);

  bool GetLEDCount(int* count) override;
  bool GetLEDInfo(int led, LEDInfo* info) override;
  bool HasSWControl(bool* flag) override;
  bool SetSWControl(Byte value) override;
  bool GetLEDState(int led, int* state) override;
  bool GetLEDState(int led, int* state, int* second, bool* flag, int* value) override;
  bool SetLEDState(int led, uint16_t a, uint16_t b, uint16_t c, uint16_t d) override;
  bool GetNvConfig(int led, int* value) override;
  bool SetNvConfig(int led, int value) override;

 private:
  // Sends the command and checks that at least `need` result bytes came back; traces the
  // failure under `operation`.
  bool Exchange(const char* operation, int function, const Params& params, size_t need,
                std::vector<Byte>& result);
};

}  // namespace devio
