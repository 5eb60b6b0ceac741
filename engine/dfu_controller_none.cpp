// The engine without update jobs: nothing runs, refreshes are ignored and every job is
// refused as not supported. The DFU controller takes this file's place.
#include "engine/dfu_hooks.h"

namespace engine {

namespace {

class NoDfuController final : public DfuHooks {
 public:
  bool Busy() const override { return false; }
  void RequestRefresh() override {}
  void SignalRecoveryFound() override {}
  void SignalBootloaderArrived() override {}
  ROVASTATUS StartJob(ROVA_HANDLE, DfuOperation, const std::u16string&) override {
    return ROVA_NOT_SUPPORTED;
  }
};

}  // namespace

std::unique_ptr<DfuHooks> MakeDfuController(Engine&) {
  return std::make_unique<NoDfuController>();
}

}  // namespace engine
