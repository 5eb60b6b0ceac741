// Feature 0x00D0: the bootloader's firmware transfer, one 16-byte block per command. The
// feature keeps no transfer state; its user decides which block comes next.
#pragma once

#include <vector>

#include "devio/byte.h"

namespace devio {

class IFeature00d0DFU {
 public:
  static constexpr int kId = 0x00D0;
  // Where the DFU status sits in an answer or notification.
  static constexpr size_t kStatusOffset = 4;
  // The DFU status values.
  static constexpr Byte kStatusNext = 1;      // the block was accepted: send the next one
  static constexpr Byte kStatusComplete = 2;  // the container was accepted completely
  static constexpr Byte kStatusWait = 3;      // wait: the device will report again
  // Any other status is an error. After the start command the device may also answer with
  // one of the three above; anything higher is an error there.
  static constexpr bool IsDfuError(int status) { return status > kStatusWait; }

  class Report {
   public:
    // `data` is the whole answer or notification payload; the status is data[4] (always
    // present: shorter payloads raise no event).
    virtual void onDfuStatus(unsigned /*packetNumber*/, std::vector<Byte> /*data*/) {}
    virtual ~Report() = default;
  };

  virtual ~IFeature00d0DFU() = default;
  // Sends the container's start block (function 4). `status` gets result byte 4; judging
  // it is the caller's business. Raises no event.
  virtual bool DFUStart(const std::vector<Byte>& block, int* status,
                        std::vector<Byte>* result = nullptr) = 0;
  // Sends block packetNumber + 1 with function (packetNumber + 1) % 4 and raises Report
  // with that number and the answer.
  virtual bool DFUSendPacket(unsigned packetNumber, const std::vector<Byte>& block) = 0;
  virtual bool DFURestart(Byte value) = 0;
};

}  // namespace devio
