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
