// One property of feature 0x1F1F (firmware properties), as an object of its own: its value
// read and written whole, and a notification when the device says it changed.
#pragma once

#include <vector>

#include "devio/byte.h"

namespace devio {

class IFeature1F1FFirmwareProperty {
 public:
  class Notification {
   public:
    // The device reported a change of this property, with its status byte.
    virtual void onPropertyChanged(int /*property*/, int /*status*/) {}
    virtual ~Notification() = default;
  };

  virtual ~IFeature1F1FFirmwareProperty() = default;
  virtual int property() const = 0;
  // The whole value (operation 9 of the feature).
  virtual bool Read(std::vector<Byte>* value) = 0;
  // Writes the whole value and commits it (operation 10 of the feature).
  virtual bool Write(const std::vector<Byte>& value) = 0;
};

}  // namespace devio
