// A small report transport over the simulated HID backend, standing in for the HID
// transports in these tests: it opens every collection of one plug, reads each on its own
// thread, writes through the first collection long enough, and records what it wrote.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devio/error_record.h"
#include "devio/ihardware_device.h"
#include "devio/producer.h"
#include "platform/hid.h"
#include "platform/sync.h"
#include "sim/hid/simulated_hid_backend.h"

namespace devtest {

using Report = std::vector<uint8_t>;

// Reports the engine sends go through write(). Reports read by one thread per collection reach
// Read subscribers through inject(), and Connect events fire only when fireConnect or
// fireDisconnect is called. Those calls use shared_from_this, so the object must be owned by a
// shared_ptr.
class SimTransport : public devio::IHardwareDevice,
                     public devio::Producer<devio::IHardwareDevice::Read>,
                     public devio::Producer<devio::IHardwareDevice::Write>,
                     public devio::Producer<devio::IHardwareDevice::Connect>,
                     public std::enable_shared_from_this<SimTransport> {
 public:
  SimTransport(std::shared_ptr<sim::SimulatedHidBackend> backend, uint16_t pid, int bus_type)
      : backend_(std::move(backend)), pid_(pid), bus_type_(bus_type) {}
  // Detaching here joins the reader threads before the collections and mutex they use are
  // destroyed.
  ~SimTransport() override { detach(); }

  // Opens the collections of a plug and starts reading them.
  void attach(uint64_t plug) {
    // Detaching first stops and joins the readers of an earlier attach and drops its collections,
    // so attaching twice never leaves stale threads running.
    detach();
    std::lock_guard lock(m_);
    stop_ = std::make_unique<platform::Event>(true);
    for (const auto& path : backend_->paths(plug)) {
      std::unique_ptr<platform::hid::Device> d;
      // A collection that fails to open is skipped, so a plug can end up with fewer collections
      // than paths.
      if (backend_->open(path, d) != 0 || !d) continue;
      platform::hid::Caps caps;
      d->getCaps(caps);
      Collection c{std::move(d), caps.outputReportByteLength,
                   caps.outputReportIds().empty() ? uint8_t{0} : caps.outputReportIds()[0]};
      collections_.push_back(std::move(c));
    }
    // The threads start while m_ is still held, so each reader's first lock waits until attach
    // returns and then sees the new stop_.
    for (auto& c : collections_) {
      readers_.emplace_back([this, dev = c.device.get()] { readLoop(dev); });
    }
    attached_ = true;
  }

  // The threads are joined outside the lock because readLoop takes m_ when it starts, so joining
  // under m_ could deadlock. The collections are cleared only after the joins, so no reader still
  // uses a closed device.
  void detach() {
    std::vector<std::thread> readers;
    {
      std::lock_guard lock(m_);
      attached_ = false;
      if (stop_) stop_->set();
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
    std::lock_guard lock(m_);
    collections_.clear();
  }

  void fireConnect() {
    auto self = shared_from_this();
    devio::Producer<Connect>::produce([=](Connect* s) { s->onConnect(self); },
                                      "SimTransport::Connect::onConnect");
  }
  void fireDisconnect() {
    auto self = shared_from_this();
    devio::Producer<Connect>::produce([=](Connect* s) { s->onDisconnect(self); },
                                      "SimTransport::Connect::onDisconnect");
  }
  // Delivers a report as if the device had sent it.
  void inject(Report r) {
    const auto n = static_cast<unsigned>(r.size());
    devio::Producer<Read>::produce([=](Read* s) { s->onRead(r, false, 0, n); },
                                   "SimTransport::Read::onRead");
  }

  std::vector<Report> writes() {
    std::lock_guard lock(m_);
    return writes_;
  }
  size_t writeCount() {
    std::lock_guard lock(m_);
    return writes_.size();
  }

  // ---- IHardwareDevice ----
  bool connected() override {
    std::lock_guard lock(m_);
    return attached_;
  }
  bool open() override { return true; }
  void close() override {}
  // Every report is recorded unpadded before routing, so even failed writes are counted. The first
  // collection whose length is at least the report size gets the report, with byte 0 replaced by
  // that collection's id and zero padding up to its length.
  bool write(std::vector<uint8_t> report, bool) override {
    platform::hid::Device* target = nullptr;
    Report padded = report;
    {
      std::lock_guard lock(m_);
      writes_.push_back(report);
      for (auto& c : collections_) {
        if (c.length < report.size()) continue;
        target = c.device.get();
        padded[0] = c.reportId;  // the collection's own id, as a HID transport does
        padded.resize(c.length, 0);
        break;
      }
    }
    // The write runs outside the lock with a one-second timeout. If no collection is long enough,
    // the result is kErrorDeviceNotConnected.
    const uint32_t e = target ? target->write(padded, std::chrono::milliseconds(1000))
                              : platform::hid::kErrorDeviceNotConnected;
    const devio::ErrorCode err = e == 0 ? devio::NoError : devio::WriteError;
    // Subscribers see the original unpadded report, and the error is recorded after them for the
    // caller to read.
    devio::Producer<Write>::produce([=](Write* s) { s->onWrite(report, err, e); },
                                    "SimTransport::Write::onWrite");
    if (e != 0) devio::set_error(devio::WriteError, "write", e);
    return e == 0;
  }
  std::weak_ptr<devio::IHardwareBus> bus() override { return {}; }
  std::string path() override { return "sim-transport"; }
  uint16_t pid() override { return pid_; }
  std::string name() override { return "Arvex Tessaro"; }
  int receiver_status() override { return 0; }
  int bus_type() override { return bus_type_; }
  int device_index() override { return 0; }

 private:
  struct Collection {
    std::unique_ptr<platform::hid::Device> device;
    uint16_t length = 0;
    uint8_t reportId = 0;
  };

  // The read blocks without a timeout until a report arrives or the stop event is set. Any nonzero
  // result, stopping included, ends the thread, and each report is delivered through inject on
  // this reader's own thread.
  void readLoop(platform::hid::Device* dev) {
    const platform::Event* stop;
    {
      std::lock_guard lock(m_);
      stop = stop_.get();
    }
    for (;;) {
      Report r;
      const uint32_t e = dev->read(r, std::chrono::milliseconds(-1), stop);
      if (e != 0) return;
      inject(std::move(r));
    }
  }

  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  const uint16_t pid_;
  const int bus_type_;
  std::mutex m_;
  bool attached_ = false;
  std::unique_ptr<platform::Event> stop_;
  std::vector<Collection> collections_;
  std::vector<std::thread> readers_;
  std::vector<Report> writes_;
};

}  // namespace devtest
