// The simulated mouse behind real Device objects, for the DFU tests: a report transport
// over one plug of the simulated HID backend, and a small device manager that follows the
// mouse across its re-enumerations (normal mode, bootloader, back) and announces each
// Device's arrival and removal through its run-loop queue.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devio/device.h"
#include "devio/ihardware_device.h"
#include "devio/runloop_queue.h"
#include "platform/hid.h"
#include "platform/sync.h"
#include "platform/usb_ids.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"

namespace dfutest {

using Report = std::vector<uint8_t>;

// Opens every HID path the backend lists for one plug and runs one reader thread per opened
// collection. Every report read is produced to the Read subscribers. Writes go to the first
// collection whose output length fits.
class SimLink : public devio::IHardwareDevice,
                public devio::Producer<devio::IHardwareDevice::Read>,
                public devio::Producer<devio::IHardwareDevice::Write>,
                public devio::Producer<devio::IHardwareDevice::Connect> {
 public:
  // The path is built from the plug number, so each re-enumeration gives a new path.
  SimLink(std::shared_ptr<sim::SimulatedHidBackend> backend, uint64_t plug, uint16_t pid)
      : backend_(std::move(backend)), pid_(pid), path_("sim-mouse-" + std::to_string(plug)) {
    for (const auto& path : backend_->paths(plug)) {
      std::unique_ptr<platform::hid::Device> d;
      // A path that fails to open is skipped and gets neither a collection nor a reader.
      if (backend_->open(path, d) != 0 || !d) continue;
      platform::hid::Caps caps;
      d->getCaps(caps);
      // Writes are stamped with the first output report id, or 0 when the collection lists none.
      const uint8_t id = caps.outputReportIds().empty() ? 0 : caps.outputReportIds()[0];
      collections_.push_back({std::move(d), caps.outputReportByteLength, id});
    }
    // Each reader holds a raw pointer to a device owned by collections_. Stop, called from the
    // destructor, must therefore join every reader before the members are destroyed.
    for (auto& c : collections_) readers_.emplace_back([this, d = c.device.get()] { ReadLoop(d); });
  }
  ~SimLink() override { Stop(); }

  // Setting stop_ wakes the readers blocked in read, and each one is then joined. A second call
  // joins nothing, because joined threads are no longer joinable.
  void Stop() {
    stop_.set();
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }
  // Returns a copy taken under the lock, since write runs on other threads.
  std::vector<Report> writes() {
    std::lock_guard lock(m_);
    return writes_;
  }
  // Delivers a report to the Read subscribers as if it had been read, at offset 0 with its full
  // length. The reader threads use this same path.
  void Inject(Report r) {
    const auto n = static_cast<unsigned>(r.size());
    devio::Producer<Read>::produce([&](Read* s) { s->onRead(r, false, 0, n); }, "SimLink::Read");
  }

  // Reports false once Stop has been called.
  bool connected() override { return !stop_.isSet(); }
  bool open() override { return true; }
  void close() override {}
  // Picks the first collection in order whose length is at least the report's size, not the
  // smallest such collection. For example, with lengths 7 then 20, a 7-byte report uses the first
  // and a 20-byte report skips to the second. The copy gets that report id in byte 0 and is
  // zero-padded to that length. Subscribers get the unpadded report.
  bool write(std::vector<uint8_t> report, bool) override {
    platform::hid::Device* target = nullptr;
    Report padded = report;
    {
      std::lock_guard lock(m_);
      if (record_) writes_.push_back(report);
      for (auto& c : collections_) {
        if (c.length < report.size()) continue;
        target = c.device.get();
        padded[0] = c.reportId;
        padded.resize(c.length, 0);
        break;
      }
    }
    // No collection fits means no write, and the result is kErrorDeviceNotConnected.
    const uint32_t e = target ? target->write(padded, std::chrono::milliseconds(1000))
                              : platform::hid::kErrorDeviceNotConnected;
    const devio::ErrorCode err = e == 0 ? devio::NoError : devio::WriteError;
    devio::Producer<Write>::produce([&](Write* s) { s->onWrite(report, err, e); },
                                    "SimLink::Write");
    // A failure also leaves WriteError and the backend's code in the error record, after the Write
    // subscribers have been told.
    if (e != 0) devio::set_error(devio::WriteError, "write", e);
    return e == 0;
  }
  std::weak_ptr<devio::IHardwareBus> bus() override { return {}; }
  std::string path() override { return path_; }
  uint16_t pid() override { return pid_; }
  std::string name() override { return "Arvex Tessaro"; }
  int receiver_status() override { return 0; }
  int bus_type() override { return kDirectHid; }
  int device_index() override { return 0xFF; }

  // When false, writes are no longer kept in writes_.
  bool record_ = true;

 private:
  struct Collection {
    std::unique_ptr<platform::hid::Device> device;
    // The output report byte length; every write to this collection is padded to it.
    uint16_t length = 0;
    uint8_t reportId = 0;
  };
  // Blocks with no timeout until a report arrives or stop_ is set. Any nonzero result ends the
  // thread.
  void ReadLoop(platform::hid::Device* d) {
    for (;;) {
      Report r;
      if (d->read(r, std::chrono::milliseconds(-1), &stop_) != 0) return;
      Inject(std::move(r));
    }
  }

  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  const uint16_t pid_;
  const std::string path_;
  platform::Event stop_{true};
  std::mutex m_;
  std::vector<Collection> collections_;
  std::vector<std::thread> readers_;
  std::vector<Report> writes_;
};

// A device manager for one simulated mouse. Follow() runs on the test's thread: it notices
// a new plug of the mouse and makes, initialises and announces its Device.
class MouseManager : public devio::IDeviceManager,
                     public devio::RunLoopQueue,
                     public devio::Producer<devio::IDeviceManager::ArrivalRemoval>,
                     public devio::Producer<devio::IDeviceManager::ActiveChanged>,
                     public std::enable_shared_from_this<MouseManager> {
 public:
  explicit MouseManager(std::shared_ptr<sim::SimulatedHidBackend> backend)
      : backend_(std::move(backend)) {}
  ~MouseManager() override { StopAll(); }

  void StopAll() {
    for (auto& link : links_) link->Stop();
  }

  // Announces what changed since the last call; true when something did.
  bool Follow(const std::shared_ptr<sim::SimulatedMouse>& mouse) {
    // An unchanged plug, including staying unplugged, means nothing to announce. Otherwise the old
    // Device's removal is announced first. A new Device is added only when the mouse is plugged,
    // and an unplug still returns true.
    const std::optional<uint64_t> plug = backend_->plugOf(*mouse);
    if (plug == plug_) return false;
    if (current_) Remove(current_);
    current_.reset();
    plug_ = plug;
    if (plug) current_ = Add(*plug, mouse->inBootloader());
    return true;
  }

  // The mode decides the product id. Each new Device gets short timings (200 ms answer timeout,
  // one retry, no ping pause) and is initialised before its arrival is announced.
  std::shared_ptr<devio::Device> Add(uint64_t plug, bool bootloader) {
    const uint16_t pid =
        bootloader ? platform::usb_ids::kMouseBootloaderPid : platform::usb_ids::kMousePid;
    auto link = std::make_shared<SimLink>(backend_, plug, pid);
    // Every link stays in links_, even after its Device is removed, so that StopAll can stop its
    // readers.
    links_.push_back(link);
    // weak_from_this and shared_from_this require the manager to be owned by a shared_ptr.
    auto device = std::make_shared<devio::Device>(weak_from_this(), link);
    devio::DeviceTimings t;
    t.answer_timeout_ms = 200;
    t.retries = 1;
    t.ping_pause_base_ms = 0;
    t.ping_pause_spread_ms = 0;
    device->set_timings(t);
    device->initDevice(shared_from_this());
    devices_.push_back(device);
    std::shared_ptr<devio::IDevice> d = device;
    devio::Producer<ArrivalRemoval>::produce([d](ArrivalRemoval* s) { s->onDeviceArrival(d); },
                                             "MouseManager::ArrivalRemoval::onDeviceArrival");
    return device;
  }
  // Only the device list changes here. The link and its reader threads keep running until StopAll.
  void Remove(const std::shared_ptr<devio::IDevice>& d) {
    std::erase(devices_, d);
    devio::Producer<ArrivalRemoval>::produce([d](ArrivalRemoval* s) { s->onDeviceRemoval(d); },
                                             "MouseManager::ArrivalRemoval::onDeviceRemoval");
  }
  // The newest link, or null before the first plug.
  std::shared_ptr<SimLink> link() const { return links_.empty() ? nullptr : links_.back(); }

  std::vector<std::shared_ptr<devio::IDevice>> devices() override {
    return {devices_.begin(), devices_.end()};
  }
  std::vector<std::shared_ptr<devio::IDevice>> devices_on_bus(
      std::shared_ptr<devio::IHardwareBus>) override {
    return {};
  }
  // Only the low four bits are kept: 0x1B becomes 0x0B, which is also the starting value of 11.
  void swid(unsigned id) override { swid_ = id & 0x0F; }
  unsigned swid() override { return swid_; }
  bool is_active() override { return true; }
  void set_active(bool) override {}
  void report_unreported_error(const char*) override {}
  void enqueue_event_for_runloop(std::function<void()> call, const void* key, const void* key2,
                                 std::string name) override {
    RunLoopQueue::enqueue_event_for_runloop(std::move(call), key, key2, std::move(name));
  }
  void call_event_from_runloop() override { RunLoopQueue::call_event_from_runloop(); }
  void remove_runloop_events(const void* key, const void* key2) override {
    RunLoopQueue::remove_runloop_events(key, key2);
  }
  void persistent_data_directory(std::string) override {}
  bool config_default(unsigned, bool* value) override {
    *value = false;
    return true;
  }
  // Items 0 to 7 exist. For any other item, value is set false and false is returned.
  bool config_get(unsigned item, bool* value) override {
    *value = item < config_.size() && config_[item];
    return item < config_.size();
  }
  // Items at 8 and above are refused and left unchanged.
  bool config_set(unsigned item, bool value) override {
    if (item >= config_.size()) return false;
    config_[item] = value;
    return true;
  }
  bool connectToHardwareBusses() override { return true; }
  // Returns null, because Devices are only made through Add.
  std::shared_ptr<devio::IDevice> makeDevice(std::shared_ptr<devio::IHardwareDevice>) override {
    return nullptr;
  }

 private:
  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  std::optional<uint64_t> plug_;
  std::shared_ptr<devio::Device> current_;
  std::vector<std::shared_ptr<devio::IDevice>> devices_;
  std::vector<std::shared_ptr<SimLink>> links_;
  std::vector<bool> config_ = std::vector<bool>(8, false);
  unsigned swid_ = 11;
};

}  // namespace dfutest
