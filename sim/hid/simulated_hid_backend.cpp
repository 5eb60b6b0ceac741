/*
 * Simulates the platform HID backend: device models plug in through the DeviceHost side, each of
 * their collections gets a path that can be enumerated and opened, and handles queue the model's
 * input reports and pass accepted output reports back to it. Core keeps plugs, handles and queued
 * faults under `m`; hot-plug events go through a separate queue under `hm` to a dedicated thread
 * that calls every subscriber. Plugging records the plug, tells the model its id and then queues
 * arrivals; unplugging disconnects handles, tells the model and queues removals, the last one
 * carrying the model's final reference. Each step consumes a matching fault from failNext or
 * hangNextWrites before doing its work.
 */
#include "sim/hid/simulated_hid_backend.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace sim {

namespace hid = platform::hid;
using Step = SimulatedHidBackend::Step;

namespace {

// One collection of a plug: its instance id is the plug's parent id plus a "&colNN" suffix, and
// `received` keeps every output report a handle's write accepted, in order, for received(path).
struct CollectionState {
  std::string path;
  std::string instanceId;
  hid::Caps caps;
  // The caps' report ids, worked out once at plug time instead of for every report.
  std::vector<uint8_t> inputIds;
  std::vector<uint8_t> outputIds;
  std::vector<std::vector<uint8_t>> received;
};

// Entries stay in Core::plugs after unplug with `present` false, so paths(), received() and
// Handle::plug() still find them; ids come from an ever-growing counter and are never reused.
struct PlugState {
  uint64_t id = 0;
  bool present = false;
  std::shared_ptr<SimDevice> device;
  DeviceDescription desc;
  std::string parentId;
  std::string port;
  std::vector<CollectionState> collections;
};

// `remaining` counts down on each match in takeFault; an empty `filter` matches any path,
// otherwise it must be a substring of the path; `hang` makes a write stall instead of failing.
struct Fault {
  Step step;
  uint32_t error;
  int remaining;
  std::string filter;
  bool hang;
};

struct QueuedEvent {
  hid::HotplugEvent event;
  std::shared_ptr<SimDevice> release;  // dropped on the hot-plug thread, after delivery
};

}  // namespace

// Shared by the backend and every handle, and handed to models as a weak pointer through
// weak_from_this. `callbackMutex` is only taken while `hm` is not held, and `hm` is taken inside
// it, never the reverse.
struct SimulatedHidBackend::Core final : DeviceHost, std::enable_shared_from_this<Core> {
  // Everything about plugs, handles and faults.
  mutable std::mutex m;
  std::map<uint64_t, PlugState> plugs;
  // Only paths of present plugs, mapped to plug id and collection index; unplug erases them, so
  // open then fails with file not found.
  std::map<std::string, std::pair<uint64_t, size_t>> byPath;
  // Raw pointers registered by open and removed only by the Handle destructor, so closed but
  // undestroyed handles stay listed.
  std::vector<Handle*> handles;
  std::vector<Fault> faults;
  std::function<void(const std::string& path)> openHook;
  uint64_t nextPlug = 1;
  // The port each device object was first plugged into (USB devices without a port of
  // their own), by object: a device that plugs itself again comes back to the same port.
  std::map<const SimDevice*, std::string> ports;
  // Input reports whose report id no collection of the plug carries, counted by sendInput.
  int undeliverable = 0;
  // Set by the destructor under `m`; plug returns 0 from then on.
  bool shutdown = false;

  // Hot-plug delivery.
  std::mutex hm;
  std::condition_variable hcv;
  std::deque<QueuedEvent> queue;
  bool hstop = false;
  // True while an event is being delivered with `hm` released, so waitHotplugIdle does not report
  // idle between popping an event and finishing its callbacks.
  bool dispatching = false;
  std::map<uint64_t, hid::HotplugCallback> subscribers;
  uint64_t nextSubscriber = 1;
  std::mutex callbackMutex;  // held while a callback runs
  // Lets unsubscribe, when called from inside a callback, skip waiting on `callbackMutex`, which
  // that thread already holds.
  std::thread::id dispatcherId;
  std::thread thread;

  // Called once by the backend's constructor; the thread uses `this`, so the backend's destructor
  // joins it before Core can go.
  void start() {
    thread = std::thread([this] { run(); });
  }

  void run() {
    {
      // Written under `hm` because unsubscribe reads it under `hm` from other threads.
      std::lock_guard<std::mutex> lock(hm);
      dispatcherId = std::this_thread::get_id();
    }
    std::unique_lock<std::mutex> lock(hm);
    for (;;) {
      hcv.wait(lock, [&] { return hstop || !queue.empty(); });
      // On stop the loop keeps delivering until the queue is empty, so events posted during
      // shutdown's unplugs still reach subscribers and release their devices.
      if (queue.empty()) return;  // stopping and drained
      QueuedEvent item = std::move(queue.front());
      queue.pop_front();
      dispatching = true;
      // A snapshot of the ids lets `hm` be released during callbacks, so post, subscribe and
      // unsubscribe are not blocked by a slow subscriber.
      std::vector<uint64_t> ids;
      for (const auto& [id, cb] : subscribers) ids.push_back(id);
      lock.unlock();
      for (uint64_t id : ids) {
        // Each callback is looked up again under `hm`, so one removed meanwhile, even by an
        // earlier callback of this event, is skipped; `callbackMutex` is held across lookup and
        // call so that unsubscribe, which waits on it, returns only after the call ended.
        std::lock_guard<std::mutex> cbLock(callbackMutex);
        hid::HotplugCallback cb;
        {
          std::lock_guard<std::mutex> l(hm);
          auto it = subscribers.find(id);
          if (it == subscribers.end()) continue;
          cb = it->second;
        }
        cb(item.event);
      }
      item.release.reset();
      lock.lock();
      dispatching = false;
      // Wakes waitHotplugIdle, which waits on the same condition variable.
      hcv.notify_all();
    }
  }

  // Takes only `hm`; plug and unplug call it after releasing `m`.
  void post(QueuedEvent e) {
    std::lock_guard<std::mutex> lock(hm);
    queue.push_back(std::move(e));
    hcv.notify_all();
  }

  // Takes one matching fault; returns its error (0: none).
  uint32_t takeFault(Step step, const std::string& path, bool* hang = nullptr) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->step != step || it->remaining <= 0) continue;
      if (!it->filter.empty() && path.find(it->filter) == std::string::npos) continue;
      --it->remaining;
      uint32_t error = it->error;
      bool h = it->hang;
      if (it->remaining == 0) faults.erase(it);
      if (hang) *hang = h;
      return h ? hid::kErrorIoPending : error;
    }
    return 0;
  }

  bool sendInput(uint64_t plugId, std::vector<uint8_t> report) override;
  void unplug(uint64_t plugId) override;
  uint64_t plug(std::shared_ptr<SimDevice> device) override;
  void disconnectHandles(uint64_t plugId);  // with m held
};

// One open collection. Keeps Core alive; its state fields are guarded by core->m, and `stateCv` is
// waited on with that mutex by a hanging write.
struct SimulatedHidBackend::Handle final : hid::Device {
  std::shared_ptr<Core> core;
  std::string path_;
  uint64_t plugId;
  size_t collection;
  // Set whenever a report is queued or the handle's state changes; wakes a waiting read.
  platform::Event wake{false};
  // Guarded by core->m.
  std::deque<std::vector<uint8_t>> queue;
  bool disconnected = false;
  bool closed = false;
  uint32_t brokenWith = 0;  // every read fails with this, for good
  std::condition_variable stateCv;

  Handle(std::shared_ptr<Core> c, std::string p, uint64_t plug, size_t col)
      : core(std::move(c)), path_(std::move(p)), plugId(plug), collection(col) {}
  // close takes and releases core->m before the destructor takes it again to unregister, after
  // which sendInput and disconnectHandles no longer reach this object.
  ~Handle() override {
    close();
    std::lock_guard<std::mutex> lock(core->m);
    core->handles.erase(std::find(core->handles.begin(), core->handles.end(), this));
  }

  // With core->m held.
  void signal() {
    wake.set();
    stateCv.notify_all();
  }

  const std::string& path() const override { return path_; }

  // Common checks of the inspection calls; with core->m held.
  uint32_t check(Step step) {
    if (closed) return hid::kErrorInvalidHandle;
    if (disconnected) return hid::kErrorDeviceNotConnected;
    return core->takeFault(step, path_);
  }
  // at() cannot throw here, since plug entries are never erased.
  const PlugState& plug() const { return core->plugs.at(plugId); }

  uint32_t getAttributes(hid::Attributes& out) override {
    std::lock_guard<std::mutex> lock(core->m);
    if (uint32_t e = check(Step::Attributes)) return e;
    const auto& d = plug().desc;
    out = {d.vendorId, d.productId, d.version};
    return 0;
  }
  uint32_t getCaps(hid::Caps& out) override {
    std::lock_guard<std::mutex> lock(core->m);
    if (uint32_t e = check(Step::Caps)) return e;
    out = plug().collections.at(collection).caps;
    return 0;
  }
  uint32_t getProductString(std::string& out) override {
    std::lock_guard<std::mutex> lock(core->m);
    if (uint32_t e = check(Step::ProductString)) return e;
    out = plug().desc.product;
    return 0;
  }
  uint32_t getSerialNumberString(std::string& out) override {
    std::lock_guard<std::mutex> lock(core->m);
    if (uint32_t e = check(Step::SerialNumber)) return e;
    out = plug().desc.serial;
    return 0;
  }
  uint32_t getParentId(std::string& out) override {
    std::lock_guard<std::mutex> lock(core->m);
    if (uint32_t e = check(Step::ParentId)) return e;
    out = plug().parentId;
    return 0;
  }

  // A negative timeout waits without limit. Each turn checks, in order, close or stop,
  // disconnection, broken reads, a Read fault, then the queue, all under core->m.
  uint32_t read(std::vector<uint8_t>& report, std::chrono::milliseconds timeout,
                const platform::Event* stop) override {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(core->m);
        if (closed) return hid::kErrorOperationAborted;
        if (stop && stop->isSet()) return hid::kErrorOperationAborted;
        if (disconnected) return hid::kErrorDeviceNotConnected;
        if (brokenWith != 0) return brokenWith;
        if (uint32_t e = core->takeFault(Step::Read, path_)) return e;
        if (!queue.empty()) {
          report = std::move(queue.front());
          queue.pop_front();
          return 0;
        }
      }
      std::chrono::milliseconds wait = platform::kInfinite;
      if (timeout.count() >= 0) {
        // Remaining time is recomputed each turn; e.g. a 100 ms timeout after 60 ms waits at most
        // 40 ms, and at zero or less the read times out.
        auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
        if (left.count() <= 0) return hid::kErrorTimeout;
        wait = left;
      }
      // The queue is looked at before sleeping, so a wake left from a report already taken
      // costs one extra turn, never a report. A stop ends the read as the system's own
      // wait on a stop event does (an auto-reset one is consumed by it).
      std::vector<platform::Event*> events{&wake};
      if (stop) events.push_back(const_cast<platform::Event*>(stop));
      // Index 1 is the stop event; a wake or an elapsed wait loops back to recheck.
      if (platform::waitAny(events, wait) == std::optional<size_t>(1)) {
        return hid::kErrorOperationAborted;
      }
    }
  }

  // All three states are permanent: no code clears these flags.
  bool readFailedForGood() const override {
    std::lock_guard<std::mutex> lock(core->m);
    return closed || disconnected || brokenWith != 0;
  }

  // The model is called after core->m is released, as DeviceHost promises; the report is recorded
  // in `received` first.
  uint32_t write(const std::vector<uint8_t>& report, std::chrono::milliseconds timeout) override {
    std::shared_ptr<SimDevice> device;
    {
      std::unique_lock<std::mutex> lock(core->m);
      if (closed) return hid::kErrorInvalidHandle;
      if (disconnected) return hid::kErrorDeviceNotConnected;
      bool hang = false;
      // A hang fault comes back as kErrorIoPending with `hang` set, so it must not return here.
      if (uint32_t e = core->takeFault(Step::Write, path_, &hang); e && !hang) return e;
      if (hang) {
        // The report never reaches the device; the write ends with the caller's
        // time-out, or earlier when the handle is closed or the device leaves.
        bool ended = platform::clock().waitFor(lock, stateCv, timeout,
                                               [&] { return closed || disconnected; });
        if (!ended) return hid::kErrorTimeout;
        return closed ? hid::kErrorOperationAborted : hid::kErrorDeviceNotConnected;
      }
      auto& col = core->plugs.at(plugId).collections.at(collection);
      const auto& ids = col.outputIds;
      // The report must have exactly the collection's output length and start with one of its
      // output report ids; e.g. with length 20 and ids {0x10}, a 19-byte report or one starting
      // 0x11 gets kErrorInvalidParameter. The empty check keeps report[0] valid when the length is
      // 0.
      if (report.size() != col.caps.outputReportByteLength || report.empty() ||
          std::find(ids.begin(), ids.end(), report[0]) == ids.end()) {
        return hid::kErrorInvalidParameter;
      }
      col.received.push_back(report);
      device = core->plugs.at(plugId).device;
    }
    if (device) device->onOutputReport(plugId, collection, report);
    return 0;
  }

  // Repeat calls do nothing. Signalling wakes a blocked read, which then returns aborted, and a
  // hanging write.
  void close() override {
    std::lock_guard<std::mutex> lock(core->m);
    if (closed) return;
    closed = true;
    queue.clear();
    signal();
  }
};

// ---- Core ----

uint64_t SimulatedHidBackend::Core::plug(std::shared_ptr<SimDevice> device) {
  // describe() runs before `m` is taken, since it is model code. Returns 0 for a null device or
  // during shutdown.
  if (!device) return 0;
  DeviceDescription desc = device->describe();
  uint64_t id;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(m);
    if (shutdown) return 0;
    id = nextPlug++;
    PlugState& p = plugs[id];
    p.id = id;
    p.present = true;
    p.device = device;
    p.desc = desc;
    char buf[64];
    // Gives each plug a fresh parent id, e.g. vendor 0x1234, product 0xabcd, plug 3:
    // "sim:usb#vid_1234&pid_abcd#3".
    std::snprintf(buf, sizeof buf, "sim:usb#vid_%04x&pid_%04x#%llu", desc.vendorId, desc.productId,
                  static_cast<unsigned long long>(id));
    p.parentId = buf;
    if (desc.bus == hid::kBusUsb) {
      p.port = desc.port;
      if (p.port.empty()) {
        std::string& port = ports[device.get()];
        // The map lookup inserts the entry before size() is read, so the first new device object
        // gets "sim-1", the next "sim-2".
        if (port.empty()) port = "sim-" + std::to_string(ports.size());
        p.port = port;
      }
    }
    // A Bluetooth link is one device across its reconnections, as on the real system.
    platform::bluetooth::HidLink link;
    // Only when both the device and radio addresses normalise; otherwise the USB-style parent id
    // above stays.
    if (desc.bus == hid::kBusBluetooth &&
        platform::bluetooth::normaliseAddress(desc.serial, link.address) &&
        platform::bluetooth::normaliseAddress(desc.phys, link.radioAddress)) {
      p.parentId = platform::bluetooth::hidPhysicalId(link.radioAddress, link.address);
    }
    for (size_t i = 0; i < desc.collections.size(); ++i) {
      CollectionState c;
      char col[32];
      // First collection: suffix "&col01", path "/dev/sim-hid/<plug>-1".
      std::snprintf(col, sizeof col, "&col%02zu", i + 1);
      c.instanceId = p.parentId + col;
      c.path = "/dev/sim-hid/" + std::to_string(id) + "-" + std::to_string(i + 1);
      c.caps = desc.collections[i];
      c.inputIds = c.caps.inputReportIds();
      c.outputIds = c.caps.outputReportIds();
      byPath[c.path] = {id, i};
      paths.push_back(c.path);
      p.collections.push_back(std::move(c));
    }
  }
  // The model learns its plug id before any arrival is queued.
  device->onPlugged(weak_from_this(), id);
  for (auto& path : paths) post({{hid::HotplugEvent::Kind::Arrival, path}, nullptr});
  return id;
}

// With `m` held. Pending reports are dropped and blocked reads and hanging writes are woken; the
// flag is never cleared, so a replug needs new handles.
void SimulatedHidBackend::Core::disconnectHandles(uint64_t plugId) {
  for (Handle* h : handles) {
    if (h->plugId != plugId) continue;
    h->disconnected = true;
    h->queue.clear();
    h->signal();
  }
}

void SimulatedHidBackend::Core::unplug(uint64_t plugId) {
  std::shared_ptr<SimDevice> device;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = plugs.find(plugId);
    // A second unplug of the same plug does nothing.
    if (it == plugs.end() || !it->second.present) return;
    it->second.present = false;
    device = std::move(it->second.device);
    for (auto& c : it->second.collections) {
      byPath.erase(c.path);
      paths.push_back(c.path);
    }
    disconnectHandles(plugId);
  }
  if (device) device->onUnplugged(plugId);
  for (size_t i = 0; i < paths.size(); ++i) {
    // Only the last removal carries the device, so its final reference is dropped after every
    // removal has been delivered; a plug without collections gets one removal with an empty path
    // for that.
    post({{hid::HotplugEvent::Kind::Removal, paths[i]}, i + 1 == paths.size() ? device : nullptr});
  }
  if (paths.empty()) post({{hid::HotplugEvent::Kind::Removal, {}}, device});
}

// The first byte is matched against each collection's input report ids; each matching collection's
// open handles get a copy resized to its input length, e.g. a 5-byte report into a 20-byte
// collection gains 15 zero bytes. Returns true for a present plug even when no collection carries
// the report.
bool SimulatedHidBackend::Core::sendInput(uint64_t plugId, std::vector<uint8_t> report) {
  std::lock_guard<std::mutex> lock(m);
  auto it = plugs.find(plugId);
  if (it == plugs.end() || !it->second.present || report.empty()) return false;
  bool carried = false;
  for (size_t i = 0; i < it->second.collections.size(); ++i) {
    const auto& caps = it->second.collections[i].caps;
    const auto& ids = it->second.collections[i].inputIds;
    if (std::find(ids.begin(), ids.end(), report[0]) == ids.end()) continue;
    carried = true;
    std::vector<uint8_t> padded = report;
    padded.resize(caps.inputReportByteLength, 0);
    for (Handle* h : handles) {
      if (h->plugId != plugId || h->collection != i || h->closed) continue;
      h->queue.push_back(padded);
      h->signal();
    }
  }
  if (!carried) ++undeliverable;
  return true;
}

// ---- SimulatedHidBackend ----

std::shared_ptr<SimulatedHidBackend> SimulatedHidBackend::create() {
  return std::shared_ptr<SimulatedHidBackend>(new SimulatedHidBackend());
}

// The hot-plug thread runs for the backend's whole life.
SimulatedHidBackend::SimulatedHidBackend() : core_(std::make_shared<Core>()) {
  core_->start();
}

SimulatedHidBackend::~SimulatedHidBackend() {
  // Unplug everything first so that models stop talking to us, then drain the hot-plug
  // queue (which drops the models) and stop its thread.
  std::vector<uint64_t> present;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->shutdown = true;
    for (auto& [id, p] : core_->plugs) {
      if (p.present) present.push_back(id);
    }
  }
  // unplug takes `m` itself, so it runs after that lock is released.
  for (uint64_t id : present) core_->unplug(id);
  {
    std::lock_guard<std::mutex> lock(core_->hm);
    core_->hstop = true;
    core_->hcv.notify_all();
  }
  if (core_->thread.joinable()) core_->thread.join();
  std::lock_guard<std::mutex> lock(core_->hm);
  // Cleared only once the thread is joined, so no callback runs afterwards.
  core_->subscribers.clear();
}

uint64_t SimulatedHidBackend::plug(std::shared_ptr<SimDevice> device) {
  return core_->plug(std::move(device));
}

void SimulatedHidBackend::unplug(uint64_t plugId) {
  core_->unplug(plugId);
}

// Only present plugs; paths() and received() also answer for removed ones.
std::vector<uint64_t> SimulatedHidBackend::plugs() const {
  std::lock_guard<std::mutex> lock(core_->m);
  std::vector<uint64_t> ids;
  for (const auto& [id, p] : core_->plugs) {
    if (p.present) ids.push_back(id);
  }
  return ids;
}

std::optional<uint64_t> SimulatedHidBackend::plugOf(const SimDevice& device) const {
  std::lock_guard<std::mutex> lock(core_->m);
  for (const auto& [id, p] : core_->plugs) {
    if (p.present && p.device.get() == &device) return id;
  }
  return std::nullopt;
}

std::vector<std::string> SimulatedHidBackend::paths(uint64_t plugId) const {
  std::lock_guard<std::mutex> lock(core_->m);
  std::vector<std::string> out;
  auto it = core_->plugs.find(plugId);
  if (it == core_->plugs.end()) return out;
  for (const auto& c : it->second.collections) out.push_back(c.path);
  return out;
}

// The first collection with that usage page and usage; an empty string when none or the plug is
// unknown.
std::string SimulatedHidBackend::pathOf(uint64_t plugId, uint16_t usagePage, uint16_t usage) const {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->plugs.find(plugId);
  if (it == core_->plugs.end()) return {};
  for (const auto& c : it->second.collections) {
    if (c.caps.usagePage == usagePage && c.caps.usage == usage) return c.path;
  }
  return {};
}

// Faults for the same step are consumed in the order they were added.
void SimulatedHidBackend::failNext(Step step, uint32_t error, int count, std::string pathFilter) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->faults.push_back({step, error, count, std::move(pathFilter), false});
}

void SimulatedHidBackend::hangNextWrites(int count, std::string pathFilter) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->faults.push_back({Step::Write, 0, count, std::move(pathFilter), true});
}

// Only handles open on that path now; handles opened later read normally.
void SimulatedHidBackend::breakReads(const std::string& path, uint32_t error) {
  std::lock_guard<std::mutex> lock(core_->m);
  for (Handle* h : core_->handles) {
    if (h->path_ != path || h->closed) continue;
    h->brokenWith = error;
    h->signal();
  }
}

// A write already hanging keeps waiting; it took its fault before.
void SimulatedHidBackend::clearFaults() {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->faults.clear();
}

int SimulatedHidBackend::openHandles() const {
  std::lock_guard<std::mutex> lock(core_->m);
  int n = 0;
  for (Handle* h : core_->handles) n += h->closed ? 0 : 1;
  return n;
}

int SimulatedHidBackend::openHandles(const std::string& path) const {
  std::lock_guard<std::mutex> lock(core_->m);
  int n = 0;
  for (Handle* h : core_->handles) n += (!h->closed && h->path_ == path) ? 1 : 0;
  return n;
}

// Searches removed plugs too, so reports written before an unplug can still be checked.
std::vector<std::vector<uint8_t>> SimulatedHidBackend::received(const std::string& path) const {
  std::lock_guard<std::mutex> lock(core_->m);
  for (const auto& [id, p] : core_->plugs) {
    for (const auto& c : p.collections) {
      if (c.path == path) return c.received;
    }
  }
  return {};
}

int SimulatedHidBackend::undeliverable() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->undeliverable;
}

size_t SimulatedHidBackend::hotplugSubscribers() const {
  std::lock_guard<std::mutex> lock(core_->hm);
  return core_->subscribers.size();
}

// False on timeout; idle means nothing queued and no delivery in progress.
bool SimulatedHidBackend::waitHotplugIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(core_->hm);
  return core_->hcv.wait_for(lock, timeout,
                             [&] { return core_->queue.empty() && !core_->dispatching; });
}

uint32_t SimulatedHidBackend::enumerate(std::vector<hid::CollectionInfo>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(core_->m);
  // The path is empty here, so only faults without a filter match; the same holds for subscribe.
  if (uint32_t e = core_->takeFault(Step::Enumerate, {})) return e;
  for (const auto& [id, p] : core_->plugs) {
    if (!p.present) continue;
    for (const auto& c : p.collections) {
      hid::CollectionInfo info;
      info.path = c.path;
      info.instanceId = c.instanceId;
      info.parentId = p.parentId;
      info.port = p.port;
      info.bus = p.desc.bus;
      info.attributes = {p.desc.vendorId, p.desc.productId, p.desc.version};
      info.caps = c.caps;
      info.product = p.desc.product;
      info.serial = p.desc.serial;
      info.phys = p.desc.phys;
      out.push_back(std::move(info));
    }
  }
  return 0;
}

// The open hook runs after `m` is released, so it may call backend methods that take it, such as
// unplug.
uint32_t SimulatedHidBackend::open(const std::string& path, std::unique_ptr<hid::Device>& out) {
  out.reset();
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = core_->takeFault(Step::Open, path)) return e;
    auto it = core_->byPath.find(path);
    if (it == core_->byPath.end()) return hid::kErrorFileNotFound;
    auto handle = std::make_unique<Handle>(core_, path, it->second.first, it->second.second);
    core_->handles.push_back(handle.get());
    out = std::move(handle);
    hook = core_->openHook;
  }
  if (hook) hook(path);
  return 0;
}

void SimulatedHidBackend::setOpenHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->openHook = std::move(hook);
}

uint32_t SimulatedHidBackend::subscribe(hid::HotplugCallback callback, uint64_t& id) {
  id = 0;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = core_->takeFault(Step::Subscribe, {})) return e;
  }
  std::lock_guard<std::mutex> lock(core_->hm);
  id = core_->nextSubscriber++;
  core_->subscribers[id] = std::move(callback);
  return 0;
}

// After it returns from another thread, no callback for this id is running or will start; from a
// callback on the hot-plug thread it only removes the subscriber.
void SimulatedHidBackend::unsubscribe(uint64_t id) {
  bool onDispatcher;
  {
    std::lock_guard<std::mutex> lock(core_->hm);
    core_->subscribers.erase(id);
    onDispatcher = core_->dispatcherId == std::this_thread::get_id();
  }
  // Waits out a callback that is running now on the hot-plug thread.
  if (!onDispatcher) std::lock_guard<std::mutex> wait(core_->callbackMutex);
}

}  // namespace sim
