// A bus and hardware devices of the test's own: the bus lists what the test plugged and
// announces plugs and unplugs as the platform bus would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/error_record.h"
#include "devio/ihardware_bus.h"
#include "devio/ihardware_device.h"

namespace mgrtest {

class FakeHwDevice : public devio::IHardwareDevice {
 public:
  FakeHwDevice(std::string path, uint16_t pid, int bus_type, std::weak_ptr<devio::IHardwareBus> bus)
      : path_(std::move(path)), pid_(pid), bus_type_(bus_type), bus_(std::move(bus)) {}
  bool connected() override { return true; }
  bool open() override { return opens; }
  void close() override {}
  bool write(std::vector<devio::Byte>, bool) override { return true; }
  std::weak_ptr<devio::IHardwareBus> bus() override { return bus_; }
  std::string path() override { return path_; }
  uint16_t pid() override { return pid_; }
  std::string name() override { return "fake"; }
  int receiver_status() override { return 0; }
  int bus_type() override { return bus_type_; }
  int device_index() override { return 0xFF; }

  bool opens = true;

 private:
  std::string path_;
  uint16_t pid_;
  int bus_type_;
  std::weak_ptr<devio::IHardwareBus> bus_;
};

class FakeBus : public devio::IHardwareBus, public std::enable_shared_from_this<FakeBus> {
 public:
  std::vector<std::shared_ptr<devio::IHardwareDevice>> devices() override {
    std::lock_guard lock(mutex_);
    ++enumerations;
    if (fail_enumeration) devio::set_error(devio::SystemCallFailed, "enumeration");
    return fail_enumeration ? std::vector<std::shared_ptr<devio::IHardwareDevice>>{} : present_;
  }

  // A new transport object for `path`, as the platform makes one per notification.
  std::shared_ptr<FakeHwDevice> make(const std::string& path, uint16_t pid,
                                     int bus_type = devio::IHardwareDevice::kDirectHid) {
    return std::make_shared<FakeHwDevice>(path, pid, bus_type, weak_from_this());
  }

  void plug(std::shared_ptr<devio::IHardwareDevice> d, bool announce = true) {
    {
      std::lock_guard lock(mutex_);
      present_.push_back(d);
    }
    if (announce) produce([d](PlugUnplug* s) { s->onPlug(d); }, "FakeBus::PlugUnplug::onPlug");
  }

  // Announces the removal with a fresh object for the same path.
  void unplug(const std::string& path, uint16_t pid) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(present_, [&](auto& d) { return d->path() == path; });
    }
    auto fresh = make(path, pid);
    produce([fresh](PlugUnplug* s) { s->onUnplug(fresh); }, "FakeBus::PlugUnplug::onUnplug");
  }

  bool fail_enumeration = false;
  int enumerations = 0;
  std::string directory;
  void persistent_data_directory(std::string d) override { directory = d; }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<devio::IHardwareDevice>> present_;
};

}  // namespace mgrtest
