// Which Bluetooth backend the process uses, and the backend of a machine without Bluetooth.
#include <mutex>

#include "platform/bluetooth.h"

namespace platform::bluetooth {
namespace {

// Guards both pointers below; backend() and installBackend() take it on every access, so the
// system backend is created at most once.
std::mutex g_mutex;
std::shared_ptr<Backend> g_installed;
// Made on first demand and kept, even while an installed backend hides it.
std::shared_ptr<Backend> g_system;

// Every query clears its output and fails with kErrorModNotFound, as a missing library would;
// subscribe hands out id 0, so unsubscribe has nothing to do.
class NoBackend final : public Backend {
 public:
  std::string name() const override { return "none"; }
  uint32_t radios(std::vector<Radio>& out) override {
    out.clear();
    return hid::kErrorModNotFound;
  }
  uint32_t devices(std::vector<DeviceInfo>& out) override {
    out.clear();
    return hid::kErrorModNotFound;
  }
  uint32_t deviceInfo(const std::string&, const std::string&, DeviceInfo&) override {
    return hid::kErrorModNotFound;
  }
  uint32_t gattInterfaces(std::vector<GattInterface>& out) override {
    out.clear();
    return hid::kErrorModNotFound;
  }
  uint32_t openGatt(const std::string&, std::unique_ptr<GattService>& out) override {
    out.reset();
    return hid::kErrorModNotFound;
  }
  uint32_t subscribe(EventCallback, uint64_t& id) override {
    id = 0;
    return hid::kErrorModNotFound;
  }
  void unsubscribe(uint64_t) override {}
};

}  // namespace

std::shared_ptr<Backend> makeNoBackend() {
  return std::make_shared<NoBackend>();
}

std::shared_ptr<Backend> backend() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An installed backend wins; installBackend(nullptr) brings back the system one.
  if (g_installed) return g_installed;
  if (!g_system) g_system = makeSystemBackend();
  return g_system;
}

void installBackend(std::shared_ptr<Backend> b) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_installed = std::move(b);
}

}  // namespace platform::bluetooth
