#include "devio/os/win32_system.h"

#include <atomic>
#include <mutex>

#include "devio/devio_exception.h"
#include "devio/log.h"
#include "devio/os/hid_text.h"

namespace devio {
namespace {

LogContext g_log("Win32System");

// A backend that cannot serve is what a missing system library was: the caller learns it
// as an exception and may try again later.
[[noreturn]] void throw_library_missing(uint32_t sys) {
  throw DevioException(PlatformLibraryMissing, "LoadLibrary hid.dll failed", sys);
}

uint32_t check_backend(uint32_t err) {
  if (err == platform::hid::kErrorModNotFound) throw_library_missing(err);
  return err;
}

}  // namespace

Win32System::Win32System() = default;

Win32System::Win32System(std::shared_ptr<platform::hid::Backend> backend)
    : backend_(std::move(backend)) {}

Win32System::~Win32System() = default;

std::shared_ptr<platform::hid::Backend> Win32System::hid() {
  // Fetched on every call, like an entry point: nothing is cached but what was given.
  auto b = backend_ ? backend_ : platform::hid::backend();
  if (!b) throw_library_missing(platform::hid::kErrorModNotFound);
  return b;
}

uint32_t Win32System::enumerate_interfaces(std::vector<platform::hid::CollectionInfo>& out) {
  return check_backend(hid()->enumerate(out));
}

uint32_t Win32System::CreateFileW(const std::string& path, HidHandle& out) {
  std::unique_ptr<platform::hid::Device> device;
  uint32_t err = check_backend(hid()->open(path, device));
  if (err == 0) out = HidHandle(std::move(device));
  return err;
}

uint32_t Win32System::HidD_GetAttributes(platform::hid::Device& device,
                                         platform::hid::Attributes& out) {
  return device.getAttributes(out);
}

uint32_t Win32System::HidP_GetCaps(platform::hid::Device& device, platform::hid::Caps& out) {
  return device.getCaps(out);
}

uint32_t Win32System::HidD_GetProductString(platform::hid::Device& device, std::string& out) {
  return device.getProductString(out);
}

uint32_t Win32System::CM_Get_Parent(platform::hid::Device& device, std::string& out) {
  std::string parent;
  uint32_t err = device.getParentId(parent);
  if (err == 0) out = ascii_lower(parent);
  return err;
}

uint32_t Win32System::ReadFile(platform::hid::Device& device, std::vector<uint8_t>& report,
                               std::chrono::milliseconds timeout, const platform::Event* stop) {
  return device.read(report, timeout, stop);
}

bool Win32System::read_failed_for_good(platform::hid::Device& device) {
  return device.readFailedForGood();
}

uint32_t Win32System::WriteFile(platform::hid::Device& device, const std::vector<uint8_t>& report,
                                std::chrono::milliseconds timeout) {
  return device.write(report, timeout);
}

void Win32System::CloseHandle(platform::hid::Device& device) {
  device.close();
}

uint32_t Win32System::RegisterDeviceNotificationW(platform::hid::HotplugCallback callback,
                                                  uint64_t& id) {
  return check_backend(hid()->subscribe(std::move(callback), id));
}

void Win32System::UnregisterDeviceNotification(uint64_t id) {
  hid()->unsubscribe(id);
}

std::string Win32System::setupdi_parent(const std::string& instance) {
  DEVIO_LOG(g_log, kLogInfo, "setupdi_parent enter, instance=%s", instance.c_str());
  if (instance.empty()) {
    DEVIO_LOG(g_log, kLogInfo, "setupdi_parent exit, returning empty instance for empty instance");
    return {};
  }
  std::string result = instance;
  std::vector<platform::hid::CollectionInfo> all;
  if (enumerate_interfaces(all) == 0) {
    for (const auto& c : all) {
      if (ascii_lower(c.instanceId) == instance) {
        result = ascii_lower(c.parentId);
        break;
      }
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "setupdi_parent exit, instance=%s", result.c_str());
  return result;
}

std::string Win32System::setupdi_instance_from_path(const std::string& path) {
  DEVIO_LOG(g_log, kLogInfo, "setupdi_instance_from_path enter, path=%s", path.c_str());
  if (path.empty()) {
    DEVIO_LOG(g_log, kLogInfo,
              "setupdi_instance_from_path exit, returning empty instance for empty path");
    return {};
  }
  std::string result;
  std::vector<platform::hid::CollectionInfo> all;
  if (enumerate_interfaces(all) == 0) {
    for (const auto& c : all) {
      if (ascii_lower(c.path) == ascii_lower(path)) {
        result = ascii_lower(c.instanceId);
        break;
      }
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "setupdi_instance_from_path exit, instance=%s", result.c_str());
  return result;
}

}  // namespace devio
