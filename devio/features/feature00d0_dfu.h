/*
 * Declares the DFU transfer feature. It is a Producer of Report, and the private report() is where
 * both packet answers and notifications reach subscribers.
 */
#pragma once

#include "devio/feature.h"
#include "devio/features/ifeature00d0_dfu.h"

namespace devio {

class Feature00d0DFU : public Feature,
                       public IFeature00d0DFU,
                       public Producer<IFeature00d0DFU::Report> {
 public:
  Feature00d0DFU(Byte index, std::weak_ptr<IDevice> device);

  bool DFUStart(const std::vector<Byte>& block, int* status,
                std::vector<Byte>* result = nullptr) override;
  bool DFUSendPacket(unsigned packetNumber, const std::vector<Byte>& block) override;
  bool DFURestart(Byte value) override;

  void handle_notification(int function, const std::vector<Byte>& payload) override;

 private:
  void report(unsigned packetNumber, const std::vector<Byte>& data);
};

}  // namespace devio
