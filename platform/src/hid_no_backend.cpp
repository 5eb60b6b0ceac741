// The backend of a build or machine without HID access: it behaves like a system whose
// HID library cannot be loaded, so callers take their "platform library missing" path.
#include "platform/hid.h"

namespace platform::hid {
namespace {

class NoBackend final : public Backend {
 public:
  std::string name() const override { return "none"; }
  uint32_t enumerate(std::vector<CollectionInfo>& out) override {
    out.clear();
    return kErrorModNotFound;
  }
  uint32_t open(const std::string&, std::unique_ptr<Device>& out) override {
    out.reset();
    return kErrorModNotFound;
  }
  uint32_t subscribe(HotplugCallback, uint64_t& id) override {
    id = 0;
    return kErrorModNotFound;
  }
  void unsubscribe(uint64_t) override {}
};

}  // namespace

std::shared_ptr<Backend> makeNoBackend() {
  return std::make_shared<NoBackend>();
}

}  // namespace platform::hid
