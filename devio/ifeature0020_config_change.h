// Feature 0x0020: the configuration cookie through which programs that configure the
// device tell whether their settings are still in force.
#pragma once

#include <cstdint>

namespace devio {

class IFeature0020ConfigChange {
 public:
  static constexpr int kId = 0x0020;

  class ConfigReport {
   public:
    // Another program set its cookie.
    virtual void onCookieSet(unsigned /*swid*/, unsigned short /*cookie*/) {}
    virtual ~ConfigReport() = default;
  };

  virtual ~IFeature0020ConfigChange() = default;
  virtual bool GetCookie(uint16_t* cookie) = 0;
  virtual bool SetCookie(uint16_t cookie) = 0;
};

}  // namespace devio
