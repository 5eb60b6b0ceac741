/*
 * Simulates a Bluetooth stack for tests: radios, devices with per-radio links, and for each
 * connected device a GATT service and HID collections backed by the device models. Test calls such
 * as addRadio, pair and connect change the world under Core::m and queue events, which one
 * dispatcher thread delivers to subscribers and value callbacks under qm and callbackMutex.
 * Connecting and disconnecting compute an Effects record under m and apply it after m is released,
 * so that the HID backend and the models can call back into Core. Core also acts as the DeviceHost
 * of the GATT models, so their notifications become value callbacks and their plug and unplug
 * calls become connects and disconnects. Each SimGattService handle holds Core and checks on every
 * call that its device still has a GATT plug.
 */
#include "sim/bluetooth/simulated_bluetooth_backend.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace sim {

namespace bt = platform::bluetooth;
namespace hid = platform::hid;
using Step = SimulatedBluetoothBackend::Step;

namespace {

// The vendor service's attributes on every simulated device.
constexpr uint16_t kServiceHandle = 0x0010;
constexpr uint16_t kIoHandle = 0x0011;
constexpr uint16_t kConfigurationHandle = 0x0012;
constexpr uint16_t kModelHandle = 0x0013;  // "model number string", readable
// Framing of the device-side report that writeValue builds: this id byte, then for variable-length
// devices a 0xFF byte, then the value, zero-padded to 20 bytes in total.
constexpr uint8_t kLongReportId = 0x11;
constexpr size_t kLongReportLength = 20;

// ASCII-only lowering; every other byte passes through unchanged.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Falls back to the input when bt::normaliseAddress rejects it, so a lookup with an unparsable
// address still finds a device that addDevice stored under that same string.
std::string normalised(const std::string& address) {
  std::string out;
  return bt::normaliseAddress(address, out) ? out : address;
}

// The device's HID collections as the kernel shows a Bluetooth link: on the Bluetooth bus,
// with the device's address as "uniq" and the radio's as "phys".
class BluetoothHidLink final : public SimDevice {
 public:
  // Address and radio are lowered once here, so the serial and phys seen by HID enumeration are
  // always lower case.
  BluetoothHidLink(std::shared_ptr<SimDevice> inner, std::string address, std::string radio)
      : inner_(std::move(inner)), address_(lower(address)), radio_(lower(radio)) {}
  // Only bus, serial and phys are replaced; everything else is the inner model's own description.
  DeviceDescription describe() const override {
    DeviceDescription d = inner_->describe();
    d.bus = hid::kBusBluetooth;
    d.serial = address_;
    d.phys = radio_;
    return d;
  }
  // The plug id from the HID backend reaches the inner model unchanged, so its input reports are
  // addressed to this link's plug.
  void onPlugged(std::weak_ptr<DeviceHost> host, uint64_t plugId) override {
    inner_->onPlugged(std::move(host), plugId);
  }
  void onUnplugged(uint64_t plugId) override { inner_->onUnplugged(plugId); }
  void onOutputReport(uint64_t plugId, size_t collection, std::vector<uint8_t> report) override {
    inner_->onOutputReport(plugId, collection, std::move(report));
  }

 private:
  std::shared_ptr<SimDevice> inner_;
  std::string address_, radio_;
};

// An entry stays after removeRadio with present false, so a radio that is added again keeps its
// address.
struct RadioState {
  std::string address;
  std::string name;
  bool present = false;
};

// An entry per radio that has seen the device; an entry existing, even unpaired, is what makes the
// device listed on that radio.
struct Link {
  bool paired = false;
  bool connected = false;
};

// At most one link is up at a time: linkUp does nothing while connectedRadio is set. lastRadio
// survives a disconnect so that a model's plug() can reconnect on it. hidPlug comes from the HID
// backend and gattPlug from nextGattPlug; writes records every accepted GATT write.
struct DeviceState {
  BluetoothDeviceConfig config;
  std::map<std::string, Link> links;  // by radio
  std::string connectedRadio;         // the radio of the link that is up
  std::string lastRadio;
  uint64_t hidPlug = 0;
  uint64_t gattPlug = 0;  // 0: the service is not there
  bool notifying = false;
  std::vector<std::vector<uint8_t>> writes;
};

// Consumed by takeFault. For example, failNext(Write, 5, 2) makes two writes fail with 5, then the
// entry is erased; a count of 0 or less still fails once.
struct Fault {
  Step step;
  uint32_t error;
  int remaining;
};

// Either a stack event for every subscriber, or a notification value for the value subscriptions
// of one device address.
struct Item {
  bool isValue = false;
  bt::Event event;
  std::string address;
  std::vector<uint8_t> value;
};

}  // namespace

// Shared by the backend and every open GATT handle, so it outlives the backend while a handle is
// open. postEvent runs with m held, so m is taken before qm whenever both are held.
struct SimulatedBluetoothBackend::Core final : DeviceHost, std::enable_shared_from_this<Core> {
  // Weak: a HID backend that is gone only makes apply skip the HID plugging and unplugging.
  std::weak_ptr<SimulatedHidBackend> hid;

  // The world.
  mutable std::mutex m;
  std::map<std::string, RadioState> radios;    // by id
  std::map<std::string, DeviceState> devices;  // by address
  std::vector<Fault> faults;
  uint64_t nextGattPlug = 1;
  // Counts notifications a model sent while the client had them switched off.
  int dropped = 0;
  int openHandles = 0;
  int radioCount = 0;

  // Delivery, on the dispatcher thread.
  std::mutex qm;
  std::condition_variable qcv;
  std::deque<Item> queue;
  bool stop = false;
  // True while a popped item's callbacks run, so waitIdle also waits for delivery, not just for an
  // empty queue.
  bool dispatching = false;
  std::map<uint64_t, bt::EventCallback> subscribers;
  struct ValueSubscription {
    std::string address;
    uint16_t handle;
    bt::ValueCallback callback;
  };
  std::map<uint64_t, ValueSubscription> values;
  // Shared by event and value subscriptions, so an id never names both.
  uint64_t nextId = 1;
  // Held around each single callback; waitForCallbacks locks it to wait out the one running.
  std::mutex callbackMutex;
  std::thread::id dispatcherId;
  std::thread thread;

  // The thread is stopped and joined (or detached) by the backend's destructor.
  void start() {
    thread = std::thread([this] { run(); });
  }

  void run() {
    {
      std::lock_guard<std::mutex> lock(qm);
      // Recorded under qm so that waitForCallbacks can tell when it is called from inside a
      // callback.
      dispatcherId = std::this_thread::get_id();
    }
    std::unique_lock<std::mutex> lock(qm);
    for (;;) {
      qcv.wait(lock, [&] { return stop || !queue.empty(); });
      // Returns only with an empty queue, so items queued before stop are still delivered.
      if (queue.empty()) return;
      Item item = std::move(queue.front());
      queue.pop_front();
      dispatching = true;
      // Ids are snapshotted under qm and qm is released, so callbacks may subscribe, unsubscribe
      // or post without blocking the dispatcher.
      std::vector<uint64_t> ids;
      if (item.isValue) {
        for (const auto& [id, v] : values) {
          if (v.address == item.address) ids.push_back(id);
        }
      } else {
        for (const auto& [id, cb] : subscribers) ids.push_back(id);
      }
      lock.unlock();
      for (uint64_t id : ids) {
        // Each id is looked up again under qm, so a subscription removed after the snapshot is
        // skipped. The callback is copied out, so erasing it during the call does not destroy the
        // running function.
        std::lock_guard<std::mutex> running(callbackMutex);
        if (item.isValue) {
          ValueSubscription v;
          {
            std::lock_guard<std::mutex> l(qm);
            auto it = values.find(id);
            if (it == values.end()) continue;
            v = it->second;
          }
          v.callback(v.handle, item.value);
        } else {
          bt::EventCallback cb;
          {
            std::lock_guard<std::mutex> l(qm);
            auto it = subscribers.find(id);
            if (it == subscribers.end()) continue;
            cb = it->second;
          }
          cb(item.event);
        }
      }
      // Clearing dispatching under qm and notifying wakes waitIdle.
      lock.lock();
      dispatching = false;
      qcv.notify_all();
    }
  }

  void post(Item item) {
    std::lock_guard<std::mutex> lock(qm);
    queue.push_back(std::move(item));
    qcv.notify_all();
  }

  void postEvent(bt::Event e) {
    Item item;
    item.event = std::move(e);
    post(std::move(item));
  }

  // A callback that unsubscribes runs on the dispatcher, which already holds callbackMutex;
  // locking it again would block forever, so it returns at once. Any other thread locks and
  // releases it, which waits for a callback in progress to end.
  void waitForCallbacks() {
    {
      std::lock_guard<std::mutex> lock(qm);
      if (dispatcherId == std::this_thread::get_id()) return;
    }
    std::lock_guard<std::mutex> wait(callbackMutex);
  }

  // m held. One matching fault; its error (0: none).
  uint32_t takeFault(Step step) {
    // The first matching fault in the order failNext added them.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->step != step) continue;
      const uint32_t error = it->error;
      if (--it->remaining <= 0) faults.erase(it);
      return error;
    }
    return 0;
  }

  // m held.
  bt::DeviceInfo infoOf(const DeviceState& d, const std::string& radio) const {
    bt::DeviceInfo info;
    info.address = d.config.address;
    info.radio = radio;
    info.kind = d.config.kind;
    info.name = d.config.name;
    info.deviceClass = d.config.kind == bt::Kind::Classic ? 0x002580 : 0;  // a pointing device
    info.vendorId = d.config.vendorId;
    info.productId = d.config.productId;
    auto it = d.links.find(radio);
    if (it != d.links.end()) {
      info.paired = it->second.paired;
      info.connected = it->second.connected;
    }
    return info;
  }

  // The whole path is lowered, with the address's colons made underscores; the id suffix is added
  // only when the vendor or product id is nonzero. openGatt lowers its argument too, so paths
  // match regardless of case.
  std::string pathOf(const DeviceState& d) const {
    char ids[48] = "";
    if (d.config.vendorId != 0 || d.config.productId != 0) {
      std::snprintf(ids, sizeof ids, "_dev_vid&02%04x_pid&%04x_rev&0001", d.config.vendorId,
                    d.config.productId);
    }
    std::string address = d.config.address;
    std::replace(address.begin(), address.end(), ':', '_');
    return lower("sim:bt/dev_" + address + "/service0010#{" + std::string(bt::kQrpGattUuid) + "}" +
                 ids);
  }

  // What connecting does once the state says so, outside m.
  struct Effects {
    std::shared_ptr<SimDevice> hidDevice;
    std::shared_ptr<SimDevice> gattDevice;
    uint64_t hidPlugToRemove = 0;
    uint64_t gattPlugToAdd = 0;
    uint64_t gattPlugToRemove = 0;
    std::string address, radioAddress;
  };

  // Order: HID removed, GATT removed, GATT added, HID added. The new HID plug id is stored only if
  // the device is still connected; otherwise the link dropped while plugging, and it is unplugged
  // again.
  void apply(const Effects& fx) {
    auto hidBackend = hid.lock();
    if (fx.hidPlugToRemove != 0 && hidBackend) hidBackend->unplug(fx.hidPlugToRemove);
    if (fx.gattPlugToRemove != 0 && fx.gattDevice) fx.gattDevice->onUnplugged(fx.gattPlugToRemove);
    if (fx.gattPlugToAdd != 0 && fx.gattDevice) {
      fx.gattDevice->onPlugged(weak_from_this(), fx.gattPlugToAdd);
    }
    if (fx.hidDevice && hidBackend) {
      const uint64_t plug = hidBackend->plug(
          std::make_shared<BluetoothHidLink>(fx.hidDevice, fx.address, fx.radioAddress));
      std::lock_guard<std::mutex> lock(m);
      auto it = devices.find(fx.address);
      if (it != devices.end() && !it->second.connectedRadio.empty()) {
        it->second.hidPlug = plug;
      } else if (plug != 0) {
        // The link dropped meanwhile.
        hidBackend->unplug(plug);
      }
    }
  }

  // m held. Brings the link up; the effects are applied after m is released.
  void linkUp(DeviceState& d, const std::string& radio, Effects& fx) {
    // A device connected on any radio stays there; a second connect, even from another radio, does
    // nothing.
    if (!d.connectedRadio.empty()) return;
    // operator[] creates the link if this radio never saw the device, so connecting implies a
    // link.
    Link& link = d.links[radio];
    const bt::DeviceInfo before = infoOf(d, radio);
    link.connected = true;
    d.connectedRadio = radio;
    d.lastRadio = radio;
    bt::Event e;
    e.type = bt::Event::Type::DeviceChanged;
    e.radio = radio;
    e.previous = before;
    e.device = infoOf(d, radio);
    postEvent(std::move(e));
    fx.address = d.config.address;
    fx.radioAddress = radios[radio].address;
    if (d.config.gatt) {
      // A fresh plug id on every connect, and notifications off, so a client must enable them
      // again after each reconnect.
      d.gattPlug = nextGattPlug++;
      d.notifying = false;
      fx.gattDevice = d.config.gatt;
      fx.gattPlugToAdd = d.gattPlug;
      bt::Event g;
      g.type = bt::Event::Type::GattArrival;
      g.radio = radio;
      g.path = pathOf(d);
      postEvent(std::move(g));
    }
    // Plugged into the HID backend by apply, wrapped as a Bluetooth link.
    fx.hidDevice = d.config.hid;
  }

  // m held. `announce`: a device event for the link (none when the radio itself leaves).
  void linkDown(DeviceState& d, bool announce, Effects& fx) {
    // Does nothing when not connected. hidPlug is cleared now and the unplug itself is done by
    // apply.
    if (d.connectedRadio.empty()) return;
    const std::string radio = d.connectedRadio;
    fx.address = d.config.address;
    fx.hidPlugToRemove = d.hidPlug;
    d.hidPlug = 0;
    if (d.gattPlug != 0) {
      fx.gattDevice = d.config.gatt;
      fx.gattPlugToRemove = d.gattPlug;
      d.gattPlug = 0;
      d.notifying = false;
      bt::Event g;
      g.type = bt::Event::Type::GattRemoval;
      g.radio = radio;
      g.path = pathOf(d);
      // GattRemoval is queued before the DeviceChanged below, so subscribers see the service go
      // first.
      postEvent(std::move(g));
    }
    // Taken after the GATT state is cleared but while connected is still true, so the event's
    // previous shows the link up.
    const bt::DeviceInfo before = infoOf(d, radio);
    d.links[radio].connected = false;
    d.connectedRadio.clear();
    if (announce) {
      bt::Event e;
      e.type = bt::Event::Type::DeviceChanged;
      e.radio = radio;
      e.previous = before;
      e.device = infoOf(d, radio);
      postEvent(std::move(e));
    }
  }

  // Only a known device and a present radio connect; anything else is ignored silently.
  void connect(const std::string& radio, const std::string& address) {
    Effects fx;
    {
      std::lock_guard<std::mutex> lock(m);
      auto it = devices.find(normalised(address));
      auto r = radios.find(radio);
      if (it == devices.end() || r == radios.end() || !r->second.present) return;
      linkUp(it->second, radio, fx);
    }
    apply(fx);
  }

  void disconnect(const std::string& address) {
    Effects fx;
    {
      std::lock_guard<std::mutex> lock(m);
      auto it = devices.find(normalised(address));
      if (it == devices.end()) return;
      linkDown(it->second, true, fx);
    }
    apply(fx);
  }

  // ---- DeviceHost: the GATT side of a device model ----
  bool sendInput(uint64_t plugId, std::vector<uint8_t> report) override {
    std::string address;
    {
      std::lock_guard<std::mutex> lock(m);
      auto it = std::find_if(devices.begin(), devices.end(),
                             [&](const auto& d) { return d.second.gattPlug == plugId; });
      if (plugId == 0 || it == devices.end() || report.size() < 2) return false;
      // Notifications switched off: the report is counted as dropped but reported as accepted to
      // the model.
      if (!it->second.notifying) {
        ++dropped;
        return true;
      }
      address = it->first;
      // Fixed length: the report without its id; variable: without id and device index.
      const size_t skip = it->second.config.gattFixedLength ? 1 : 2;
      report.erase(report.begin(), report.begin() + static_cast<long>(skip));
    }
    Item item;
    item.isValue = true;
    item.address = address;
    item.value = std::move(report);
    post(std::move(item));
    return true;
  }

  // A model unplugging its GATT side takes the whole link down, HID included, with a device event.
  void unplug(uint64_t plugId) override {
    std::string address;
    {
      std::lock_guard<std::mutex> lock(m);
      for (const auto& [a, d] : devices) {
        if (plugId != 0 && d.gattPlug == plugId) address = a;
      }
    }
    if (!address.empty()) disconnect(address);
  }

  // A model plugging itself in reconnects on the radio it last used, and the new GATT plug id is
  // returned. With no previous radio the result is 0; connect also does nothing while the radio is
  // absent, leaving gattPlug at 0.
  uint64_t plug(std::shared_ptr<SimDevice> device) override {
    std::string address, radio;
    {
      std::lock_guard<std::mutex> lock(m);
      for (const auto& [a, d] : devices) {
        if (d.config.gatt == device) {
          address = a;
          radio = d.lastRadio;
        }
      }
    }
    if (address.empty() || radio.empty()) return 0;
    connect(radio, address);
    std::lock_guard<std::mutex> lock(m);
    return devices[address].gattPlug;
  }
};

namespace {

// A client handle on one device's service. It is checked on every call rather than at open, so it
// fails while its device has no GATT plug and works again once the device reconnects.
class SimGattService final : public bt::GattService {
 public:
  SimGattService(std::shared_ptr<SimulatedBluetoothBackend::Core> core, std::string path,
                 std::string address)
      : core_(std::move(core)), path_(std::move(path)), address_(std::move(address)) {
    // Counted once here and uncounted once in close, which openGattHandles reports.
    std::lock_guard<std::mutex> lock(core_->m);
    ++core_->openHandles;
  }
  // closed_ makes a close before destruction harmless.
  ~SimGattService() override { close(); }

  const std::string& path() const override { return path_; }

  uint32_t services(std::vector<bt::GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    out.push_back({kServiceHandle, bt::kQrpGattUuid, 0});
    return 0;
  }

  // The simulated service includes no others; only its own handle is a known service.
  uint32_t includedServices(uint16_t service, std::vector<bt::GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    return service == kServiceHandle ? 0 : bt::kErrorNotFound;
  }

  // A fixed-length device has a readable, writable I/O characteristic with the plain service UUID;
  // a variable one has write-without-response and the variable UUID. Both have notify and the
  // model number characteristic.
  uint32_t characteristics(uint16_t service, std::vector<bt::GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    if (service != kServiceHandle) return bt::kErrorNotFound;
    if (fixed()) {
      out.push_back(
          {kIoHandle, bt::kQrpGattUuid, bt::kPropRead | bt::kPropWrite | bt::kPropNotify});
    } else {
      out.push_back(
          {kIoHandle, bt::kQrpGattVariableUuid, bt::kPropWriteWithoutResponse | bt::kPropNotify});
    }
    out.push_back({kModelHandle, bt::uuidFromShort(0x2A24), bt::kPropRead});
    return 0;
  }

  uint32_t descriptors(uint16_t characteristic, std::vector<bt::GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    // The model number characteristic has no descriptors; the I/O one has the client configuration
    // descriptor only when the config asks for it.
    if (characteristic == kModelHandle) return 0;
    if (characteristic != kIoHandle) return bt::kErrorNotFound;
    if (state().config.gattClientConfiguration) {
      out.push_back({kConfigurationHandle, bt::kClientConfigurationUuid, 0});
    }
    return 0;
  }

  uint32_t readValue(uint16_t characteristic, std::vector<uint8_t>& out) override {
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    // The model number characteristic returns the device name's bytes.
    if (characteristic == kModelHandle) {
      const std::string& name = state().config.name;
      out.assign(name.begin(), name.end());
      return 0;
    }
    if (characteristic != kIoHandle) return bt::kErrorNotFound;
    if (!fixed()) return hid::kErrorAccessDenied;  // not readable
    // Reading the fixed-length I/O value yields 19 zero bytes, the report length without its id.
    out.assign(kLongReportLength - 1, 0);
    return 0;
  }

  uint32_t readDescriptor(uint16_t descriptor, std::vector<uint8_t>& out) override {
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    if (descriptor != kConfigurationHandle || !state().config.gattClientConfiguration) {
      return bt::kErrorNotFound;
    }
    // Two bytes, the first 1 while notifications or indications are on.
    out = {static_cast<uint8_t>(state().notifying ? 1 : 0), 0};
    return 0;
  }

  uint32_t setClientConfiguration(uint16_t descriptor, bool notify, bool indicate) override {
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    // A queued fault is taken before the descriptor is validated, so it fails even a call with a
    // wrong handle.
    if (uint32_t e = core_->takeFault(Step::ClientConfiguration)) return e;
    if (descriptor != kConfigurationHandle || !state().config.gattClientConfiguration) {
      return bt::kErrorNotFound;
    }
    state().notifying = notify || indicate;
    return 0;
  }

  // The callback is stored in Core keyed by this handle's address, so it receives only this
  // device's notifications. The id is also kept here so that close can remove it. m is released
  // before qm is taken.
  uint32_t subscribeValue(uint16_t characteristic, bt::ValueCallback callback,
                          uint64_t& id) override {
    if (!callback) return hid::kErrorInvalidParameter;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      if (uint32_t e = usable()) return e;
      if (uint32_t e = core_->takeFault(Step::SubscribeValue)) return e;
      if (characteristic != kIoHandle) return bt::kErrorNotFound;
    }
    std::lock_guard<std::mutex> lock(core_->qm);
    id = core_->nextId++;
    core_->values[id] = {address_, characteristic, std::move(callback)};
    std::lock_guard<std::mutex> own(m_);
    subscriptions_.insert(id);
    return 0;
  }

  // Once this returns, the callback is not running and will not be called again, unless it is
  // called from the callback itself.
  void unsubscribeValue(uint64_t id) override {
    {
      std::lock_guard<std::mutex> lock(core_->qm);
      core_->values.erase(id);
      std::lock_guard<std::mutex> own(m_);
      subscriptions_.erase(id);
    }
    core_->waitForCallbacks();
  }

  // The write's mode must match the device: with response for fixed-length, without for variable.
  // For example a variable device given {1, 2, 3} receives {0x11, 0xFF, 1, 2, 3} followed by zeros
  // up to 20 bytes; a fixed one gets {0x11, 1, 2, 3} padded the same way.
  uint32_t writeValue(uint16_t characteristic, const std::vector<uint8_t>& value,
                      bool withoutResponse) override {
    std::shared_ptr<SimDevice> device;
    uint64_t plug = 0;
    std::vector<uint8_t> report;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      if (uint32_t e = usable()) return e;
      if (uint32_t e = core_->takeFault(Step::Write)) return e;
      if (characteristic != kIoHandle) return hid::kErrorAccessDenied;
      DeviceState& d = state();
      // Each kind is written its own way only.
      if (withoutResponse == d.config.gattFixedLength) return bt::kErrorNotSupported;
      if (value.empty() || value.size() > kLongReportLength - 1) {
        return hid::kErrorInvalidParameter;
      }
      // Recorded before delivery, and recorded even when the device has no GATT model.
      d.writes.push_back(value);
      // The device side: a long report around the value.
      report = {kLongReportId};
      if (!d.config.gattFixedLength) report.push_back(0xFF);
      report.insert(report.end(), value.begin(), value.end());
      report.resize(kLongReportLength, 0);
      device = d.config.gatt;
      plug = d.gattPlug;
    }
    // Outside m, since the model may answer at once through sendInput, which takes m.
    if (device) device->onOutputReport(plug, 0, std::move(report));
    return 0;
  }

  // The first close removes the handle's value subscriptions and waits out a running callback only
  // when there were some. openHandles drops once per handle.
  void close() override {
    std::set<uint64_t> subscriptions;
    {
      std::lock_guard<std::mutex> lock(core_->qm);
      std::lock_guard<std::mutex> own(m_);
      if (closed_) return;
      closed_ = true;
      subscriptions.swap(subscriptions_);
      for (uint64_t id : subscriptions) core_->values.erase(id);
    }
    if (!subscriptions.empty()) core_->waitForCallbacks();
    std::lock_guard<std::mutex> lock(core_->m);
    --core_->openHandles;
  }

 private:
  // core_->m held.
  uint32_t usable() {
    {
      std::lock_guard<std::mutex> own(m_);
      if (closed_) return hid::kErrorInvalidHandle;
    }
    auto it = core_->devices.find(address_);
    if (it == core_->devices.end() || it->second.gattPlug == 0) {
      return hid::kErrorDeviceNotConnected;
    }
    return 0;
  }
  // at() is reached only after usable() found the device, in the same hold of core m.
  DeviceState& state() { return core_->devices.at(address_); }
  bool fixed() { return state().config.gattFixedLength; }

  std::shared_ptr<SimulatedBluetoothBackend::Core> core_;
  const std::string path_;
  const std::string address_;
  std::mutex m_;
  bool closed_ = false;
  std::set<uint64_t> subscriptions_;
};

}  // namespace

// ---- SimulatedBluetoothBackend ----

std::shared_ptr<SimulatedBluetoothBackend> SimulatedBluetoothBackend::create(
    std::shared_ptr<SimulatedHidBackend> hid) {
  // The constructor is private, so every backend comes through here. The HID backend is kept weak.
  auto backend = std::shared_ptr<SimulatedBluetoothBackend>(new SimulatedBluetoothBackend());
  backend->core_->hid = hid;
  return backend;
}

// The dispatcher thread runs from construction on.
SimulatedBluetoothBackend::SimulatedBluetoothBackend() : core_(std::make_shared<Core>()) {
  core_->start();
}

// Connected devices are disconnected before stop is set, so their removal events are still
// delivered. If the last reference is dropped inside a callback, the destructor runs on the
// dispatcher, which cannot join itself and is detached instead.
SimulatedBluetoothBackend::~SimulatedBluetoothBackend() {
  // Every link drops first, so that the models stop talking to us.
  std::vector<std::string> connected;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    for (const auto& [address, d] : core_->devices) {
      if (!d.connectedRadio.empty()) connected.push_back(address);
    }
  }
  for (const auto& address : connected) core_->disconnect(address);
  {
    std::lock_guard<std::mutex> lock(core_->qm);
    core_->stop = true;
    core_->qcv.notify_all();
  }
  if (core_->thread.joinable()) {
    if (core_->thread.get_id() == std::this_thread::get_id()) {
      core_->thread.detach();
    } else {
      core_->thread.join();
    }
  }
  std::lock_guard<std::mutex> lock(core_->qm);
  core_->subscribers.clear();
  core_->values.clear();
}

std::string SimulatedBluetoothBackend::addRadio(const std::string& name) {
  // For example addRadio("Main") gives the id "sim:bt/main".
  const std::string id = lower("sim:bt/" + name);
  std::vector<bt::Event> events;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    RadioState& r = core_->radios[id];
    // Adding a radio that is present already changes nothing and returns the same id.
    if (r.present) return id;
    if (r.address.empty()) {
      char address[32];
      // An address is given once per id, from a counter of radios ever added, so the third new
      // radio ends in 03; removing and adding it again keeps it.
      std::snprintf(address, sizeof address, "00:00:5E:00:53:%02X", ++core_->radioCount);
      r.address = address;
    }
    r.name = name;
    r.present = true;
    bt::Event e;
    e.type = bt::Event::Type::RadioArrival;
    e.radio = id;
    events.push_back(e);
    // A radio that comes back brings what it remembers.
    for (const auto& [address, d] : core_->devices) {
      if (d.links.count(id) == 0) continue;
      bt::Event de;
      de.type = bt::Event::Type::DeviceChanged;
      de.radio = id;
      de.device = core_->infoOf(d, id);
      de.previous.address = d.config.address;
      de.previous.radio = id;
      events.push_back(de);
    }
  }
  for (auto& e : events) core_->postEvent(std::move(e));
  return id;
}

// Links on this radio go down without device events, only GATT removals, and the RadioRemoval
// comes after them. Pairings and links are kept for when the radio returns.
void SimulatedBluetoothBackend::removeRadio(const std::string& radio) {
  std::vector<Core::Effects> effects;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    auto it = core_->radios.find(radio);
    if (it == core_->radios.end() || !it->second.present) return;
    for (auto& [address, d] : core_->devices) {
      if (d.connectedRadio != radio) continue;
      Core::Effects fx;
      core_->linkDown(d, false, fx);
      effects.push_back(fx);
    }
    it->second.present = false;
    bt::Event e;
    e.type = bt::Event::Type::RadioRemoval;
    e.radio = radio;
    core_->postEvent(std::move(e));
  }
  for (const auto& fx : effects) core_->apply(fx);
}

std::string SimulatedBluetoothBackend::radioAddress(const std::string& radio) const {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->radios.find(radio);
  return it == core_->radios.end() ? std::string() : it->second.address;
}

// A device already added gets its config replaced but keeps its links and connection state.
void SimulatedBluetoothBackend::addDevice(BluetoothDeviceConfig config) {
  config.address = normalised(config.address);
  std::lock_guard<std::mutex> lock(core_->m);
  DeviceState& d = core_->devices[config.address];
  d.config = std::move(config);
}

// Creates an unpaired link once; the link is added even while the radio is absent, but the event
// is posted only while it is present.
void SimulatedBluetoothBackend::see(const std::string& radio, const std::string& address) {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->devices.find(normalised(address));
  if (it == core_->devices.end() || it->second.links.count(radio) != 0) return;
  it->second.links[radio] = Link{};
  auto r = core_->radios.find(radio);
  if (r == core_->radios.end() || !r->second.present) return;
  bt::Event e;
  e.type = bt::Event::Type::DeviceChanged;
  e.radio = radio;
  e.device = core_->infoOf(it->second, radio);
  e.previous.address = it->second.config.address;
  e.previous.radio = radio;
  core_->postEvent(std::move(e));
}

// When the link already existed, previous is its full earlier state; otherwise only address and
// radio, marking the device new to that radio.
void SimulatedBluetoothBackend::pair(const std::string& radio, const std::string& address) {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->devices.find(normalised(address));
  if (it == core_->devices.end()) return;
  DeviceState& d = it->second;
  const bt::DeviceInfo before = core_->infoOf(d, radio);
  const bool known = d.links.count(radio) != 0;
  d.links[radio].paired = true;
  auto r = core_->radios.find(radio);
  if (r == core_->radios.end() || !r->second.present) return;
  bt::Event e;
  e.type = bt::Event::Type::DeviceChanged;
  e.radio = radio;
  e.device = core_->infoOf(d, radio);
  if (known) {
    e.previous = before;
  } else {
    e.previous.address = d.config.address;
    e.previous.radio = radio;
  }
  core_->postEvent(std::move(e));
}

// A device connected on this radio is taken down first, with its events, before the link and its
// DeviceRemoved go out.
void SimulatedBluetoothBackend::unpair(const std::string& radio, const std::string& address) {
  Core::Effects fx;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    auto it = core_->devices.find(normalised(address));
    if (it == core_->devices.end()) return;
    DeviceState& d = it->second;
    if (d.connectedRadio == radio) core_->linkDown(d, true, fx);
    if (d.links.count(radio) == 0) return;
    const bt::DeviceInfo last = core_->infoOf(d, radio);
    d.links.erase(radio);
    auto r = core_->radios.find(radio);
    if (r != core_->radios.end() && r->second.present) {
      bt::Event e;
      e.type = bt::Event::Type::DeviceRemoved;
      e.radio = radio;
      e.device = last;
      core_->postEvent(std::move(e));
    }
  }
  core_->apply(fx);
}

void SimulatedBluetoothBackend::connect(const std::string& radio, const std::string& address) {
  core_->connect(radio, address);
}

// Only a device connected on this very radio is disconnected.
void SimulatedBluetoothBackend::disconnect(const std::string& radio, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(core_->m);
    auto it = core_->devices.find(normalised(address));
    if (it == core_->devices.end() || it->second.connectedRadio != radio) return;
  }
  core_->disconnect(address);
}

// One DeviceChanged per present radio with a link, each carrying the old name as previous.
void SimulatedBluetoothBackend::rename(const std::string& address, const std::string& name) {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->devices.find(normalised(address));
  if (it == core_->devices.end()) return;
  std::map<std::string, bt::DeviceInfo> before;
  for (const auto& [radio, link] : it->second.links)
    before[radio] = core_->infoOf(it->second, radio);
  it->second.config.name = name;
  for (const auto& [radio, info] : before) {
    auto r = core_->radios.find(radio);
    if (r == core_->radios.end() || !r->second.present) continue;
    bt::Event e;
    e.type = bt::Event::Type::DeviceChanged;
    e.radio = radio;
    e.previous = info;
    e.device = core_->infoOf(it->second, radio);
    core_->postEvent(std::move(e));
  }
}

std::string SimulatedBluetoothBackend::gattPath(const std::string& address) const {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->devices.find(normalised(address));
  return it == core_->devices.end() ? std::string() : core_->pathOf(it->second);
}

void SimulatedBluetoothBackend::failNext(Step step, uint32_t error, int count) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->faults.push_back({step, error, count});
}

std::vector<std::vector<uint8_t>> SimulatedBluetoothBackend::gattWrites(
    const std::string& address) const {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->devices.find(normalised(address));
  return it == core_->devices.end() ? std::vector<std::vector<uint8_t>>() : it->second.writes;
}

bool SimulatedBluetoothBackend::gattNotifying(const std::string& address) const {
  std::lock_guard<std::mutex> lock(core_->m);
  auto it = core_->devices.find(normalised(address));
  return it != core_->devices.end() && it->second.notifying;
}

int SimulatedBluetoothBackend::droppedNotifications() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->dropped;
}

int SimulatedBluetoothBackend::openGattHandles() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->openHandles;
}

// True once the queue is empty and no callback is running, within the timeout.
bool SimulatedBluetoothBackend::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(core_->qm);
  return core_->qcv.wait_for(lock, timeout,
                             [&] { return core_->queue.empty() && !core_->dispatching; });
}

uint32_t SimulatedBluetoothBackend::radios(std::vector<bt::Radio>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(core_->m);
  if (uint32_t e = core_->takeFault(Step::Radios)) return e;
  for (const auto& [id, r] : core_->radios) {
    if (r.present) out.push_back({id, r.address, r.name});
  }
  return 0;
}

// One entry per device per present radio it has a link with, so a device can be listed more than
// once.
uint32_t SimulatedBluetoothBackend::devices(std::vector<bt::DeviceInfo>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(core_->m);
  if (uint32_t e = core_->takeFault(Step::Devices)) return e;
  for (const auto& [address, d] : core_->devices) {
    for (const auto& [radio, link] : d.links) {
      auto r = core_->radios.find(radio);
      if (r != core_->radios.end() && r->second.present) out.push_back(core_->infoOf(d, radio));
    }
  }
  return 0;
}

// The radio id is lowered before lookup; the device must have a link on that radio.
uint32_t SimulatedBluetoothBackend::deviceInfo(const std::string& radio, const std::string& address,
                                               bt::DeviceInfo& out) {
  std::lock_guard<std::mutex> lock(core_->m);
  if (uint32_t e = core_->takeFault(Step::DeviceInfo)) return e;
  auto r = core_->radios.find(lower(radio));
  auto it = core_->devices.find(normalised(address));
  if (r == core_->radios.end() || !r->second.present || it == core_->devices.end() ||
      it->second.links.count(r->first) == 0) {
    return bt::kErrorNotFound;
  }
  out = core_->infoOf(it->second, r->first);
  return 0;
}

// Only connected devices with a GATT model have a plug, so only they are listed.
uint32_t SimulatedBluetoothBackend::gattInterfaces(std::vector<bt::GattInterface>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(core_->m);
  if (uint32_t e = core_->takeFault(Step::GattInterfaces)) return e;
  for (const auto& [address, d] : core_->devices) {
    if (d.gattPlug != 0) out.push_back({core_->pathOf(d), address, d.connectedRadio});
  }
  return 0;
}

uint32_t SimulatedBluetoothBackend::openGatt(const std::string& path,
                                             std::unique_ptr<bt::GattService>& out) {
  out.reset();
  std::string address;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = core_->takeFault(Step::OpenGatt)) return e;
    for (const auto& [a, d] : core_->devices) {
      if (d.gattPlug != 0 && core_->pathOf(d) == lower(path)) address = a;
    }
  }
  if (address.empty()) return hid::kErrorFileNotFound;
  // Created after m is released, since the handle's constructor takes m itself.
  out = std::make_unique<SimGattService>(core_, lower(path), address);
  return 0;
}

uint32_t SimulatedBluetoothBackend::subscribe(bt::EventCallback callback, uint64_t& id) {
  if (!callback) return hid::kErrorInvalidParameter;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = core_->takeFault(Step::Subscribe)) return e;
  }
  std::lock_guard<std::mutex> lock(core_->qm);
  id = core_->nextId++;
  core_->subscribers[id] = std::move(callback);
  return 0;
}

void SimulatedBluetoothBackend::unsubscribe(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(core_->qm);
    core_->subscribers.erase(id);
  }
  // Once this returns, the removed callback is not running, unless unsubscribe is called from a
  // callback.
  core_->waitForCallbacks();
}

}  // namespace sim
