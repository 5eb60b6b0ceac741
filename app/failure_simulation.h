// The test aids "/FAILMOUSE=N" and "/FAILDONGLE=N": each of the next N mouse (receiver)
// updates fails once, at a random point of its progress.
#pragma once

#include <cstdint>
#include <functional>

namespace app {

class FailureSimulation {
 public:
  // Non-negative pseudo-random numbers; std::rand when empty.
  using Random = std::function<int()>;

  FailureSimulation(int mouseFailures, int receiverFailures, Random random = {});

  // Mouse. At the start of each transfer: picks the failure point, in progress units,
  // when a failure is left. The progress total also holds the profile restore's share,
  // which no block reaches: a point beyond `lastBlockAt` (the progress position before the
  // last block) falls on the last block, so that the failure asked for always comes.
  void ChooseMousePoint(uint32_t progressTotal, uint32_t lastBlockAt);
  // After a block went out with the progress bar at `position`: true when the block is to
  // count as failed. That uses up one failure, and the failure stays pending (status
  // reports of the attempt are then ignored) until ClearMouseFailure.
  bool MouseBlockFails(uint32_t position);
  bool mouseFailurePending() const { return mousePending_; }
  void ClearMouseFailure() { mousePending_ = false; }

  // Receiver. At each start of the update: picks the failure point (1 to 99) when a
  // failure is left.
  void ChooseReceiverPoint();
  // For a progress event with the bar at `position`: true when the update is to fail here,
  // which uses up one failure.
  bool ReceiverProgressFails(int position);

  int mouseFailuresLeft() const { return mouseLeft_; }
  int receiverFailuresLeft() const { return receiverLeft_; }

  void SetRandom(Random random);

 private:
  Random random_;
  int mouseLeft_;
  int receiverLeft_;
  uint32_t mouseFailAt_ = 0;   // m_mouseFailAt
  int receiverFailAt_ = 0;     // m_receiverFailAt
  bool mousePending_ = false;  // m_failSimulated
};

}  // namespace app
