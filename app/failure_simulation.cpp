#include "app/failure_simulation.h"

#include <cstdlib>

#include "app/app_trace.h"
#include "app/firmware_images.h"

namespace app {

FailureSimulation::FailureSimulation(int mouseFailures, int receiverFailures, Random random)
    : mouseLeft_(mouseFailures), receiverLeft_(receiverFailures) {
  SetRandom(std::move(random));
}

void FailureSimulation::SetRandom(Random random) {
  random_ = random ? std::move(random) : Random([] { return std::rand(); });
}

void FailureSimulation::ChooseMousePoint(uint32_t progressTotal, uint32_t lastBlockAt) {
  if (mouseLeft_ <= 0) return;
  // In unsigned 32-bit arithmetic, as the point has always been chosen.
  mouseFailAt_ = static_cast<uint32_t>(random_() % 100) * progressTotal / 100;
  if (mouseFailAt_ > lastBlockAt) mouseFailAt_ = lastBlockAt;
}

bool FailureSimulation::MouseBlockFails(uint32_t position) {
  if (mouseLeft_ <= 0 || mouseFailAt_ > position + kPacketSize) return false;
  AppTrace("-- Simulate mouse DFU failure at %d percent \n", static_cast<int>(mouseFailAt_));
  --mouseLeft_;
  mousePending_ = true;
  return true;
}

void FailureSimulation::ChooseReceiverPoint() {
  if (receiverLeft_ <= 0) return;
  receiverFailAt_ = random_() % 100;
  // The first progress event comes with the bar at 0, which is point 1: point 0 would
  // never come.
  if (receiverFailAt_ == 0) receiverFailAt_ = 1;
}

bool FailureSimulation::ReceiverProgressFails(int position) {
  if (receiverLeft_ <= 0 || receiverFailAt_ != position + 1) return false;
  AppTrace("-- Simulate receiver DFU failure at %d percent \n", receiverFailAt_);
  --receiverLeft_;
  return true;
}

}  // namespace app
