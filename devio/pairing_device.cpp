/*
 * Wraps one logical device around a replaceable data transport and, for Bluetooth devices, an
 * IBluetoothDevice that reports radio connection and pairing. The bus attaches and detaches
 * transports through data_connect and data_disconnect, and a monitor through add_monitor and
 * take_monitor. Protocol calls go to whichever transport is attached at that moment. Reads and
 * writes from the transport and monitor are re-produced to this device's own subscribers.
 * Bluetooth events update bt_connected_, realtime_bt_connected_ and radio_, and a pairing change
 * is reported back through PairingBus::process_unpair. Shared state is guarded by mutex_, and
 * calls to other objects are made only after the lock is released.
 */
#include "devio/pairing_device.h"

#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/pairing_bus.h"

namespace devio {
namespace {

LogContext g_log("PairingDevice");

// Shown only in logs, and treated by add_pairing like an empty radio, meaning no pairing is known.
constexpr const char* kUnknownRadio = "unknown";

}  // namespace

// bus_type_ comes from the Bluetooth device when there is one, otherwise from the transport.
// blepp_ is set only for a Bluetooth LE device whose transport is LE GATT.
PairingDevice::PairingDevice(std::weak_ptr<PairingBus> bus,
                             std::shared_ptr<IHardwareDevice> transport, std::string path,
                             uint16_t pid, std::string name,
                             std::shared_ptr<IBluetoothDevice> btdev, int transport_bus_type)
    : bus_(std::move(bus)),
      btdev_(std::move(btdev)),
      path_(std::move(path)),
      pid_(pid),
      bus_type_(btdev_ ? btdev_->bus_type() : transport_bus_type),
      blepp_(btdev_ && btdev_->bus_type() == kBluetoothLe &&
             transport_bus_type == kBluetoothLeGatt),
      hwdev_(std::move(transport)),
      name_(std::move(name)) {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice constructor (pid = 0x%x)", pid_);
  // A device without btdev_ is corded. Both connection flags start true, so connected(), open()
  // and write() treat it as always connected, and no Bluetooth subscriptions are made.
  if (!btdev_) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice constructor, non bluetooth bus type %d", bus_type_);
    bt_connected_ = true;
    realtime_bt_connected_ = true;
    DEVIO_LOG(g_log, kLogInfo,
              "device is not bluetooth so treating device the same as if bt_connected were true");
    return;
  }
  if (bus_type_ == kBluetoothLe) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice constructor, is bluetooth low energy (%s)",
              blepp_ ? "blepp" : "bleqorp");
  } else {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice constructor, is bluetooth classic");
  }
  // Keeps an error code that is already recorded, otherwise uses SubscribeCastFailed. It also
  // passes the message to the manager when the bus and manager still exist. A failed subscription
  // does not abort construction.
  auto report = [this](const char* what) {
    set_error(error_record().err == NoError ? SubscribeCastFailed : error_record().err, what);
    if (auto bus = bus_.lock()) {
      if (auto manager = bus->manager()) manager->report_unreported_error(what);
    }
  };
  // BtFastConnect is delivered immediately so the realtime flag changes at once. BtConnect and
  // BtUnpair go through the run loop because their handlers take the lock, open or close
  // transports and call back into the bus.
  if (!Subscriber<IBluetoothDevice::BtFastConnect>::subscribe(btdev_, Delivery::Immediate,
                                                              "PairingDevice::BtFastConnect")) {
    report("Could not subscribe to BtFastConnect");
  }
  if (!Subscriber<IBluetoothDevice::BtConnect>::subscribe(btdev_, Delivery::RunLoop,
                                                          "PairingDevice::BtConnect")) {
    report("Could not subscribe to BtConnect");
  }
  if (!Subscriber<IBluetoothDevice::BtUnpair>::subscribe(btdev_, Delivery::RunLoop,
                                                         "PairingDevice::BtUnpair")) {
    report("Could not subscribe to BtUnpair");
  }
  DEVIO_LOG(g_log, kLogInfo, "device is bluetooth, _bt_connected = %d, radio=%s", 0, "");
}

// Only logs a monitor that is still attached; it is not closed or detached here.
PairingDevice::~PairingDevice() {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::~PairingDevice (pid = 0x%x)", pid_);
  std::lock_guard lock(mutex_);
  if (monitor_) {
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::~PairingDevice there is still an attached monitor, pid = 0x%x",
              monitor_->pid());
  }
}

// Converts the PairingBus to a weak IHardwareBus pointer, which is empty once the bus is gone.
std::weak_ptr<IHardwareBus> PairingDevice::bus() {
  return bus_.lock();
}

std::shared_ptr<IHardwareDevice> PairingDevice::transport() {
  std::lock_guard lock(mutex_);
  return hwdev_;
}

std::shared_ptr<IHardwareDevice> PairingDevice::monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

std::string PairingDevice::radio() {
  std::lock_guard lock(mutex_);
  return radio_;
}

// Reads the Bluetooth name only once, outside the lock so a slow query does not hold mutex_.
// Because another caller may finish first, name_read_ is checked again under the lock. An empty
// read keeps the existing name: if name_ is "Mouse" and the radio returns "", it stays "Mouse" and
// is never queried again.
std::string PairingDevice::name() {
  {
    std::lock_guard lock(mutex_);
    if (!btdev_ || name_read_) return name_;
  }
  std::string read = btdev_->name();
  std::lock_guard lock(mutex_);
  if (!name_read_) {
    name_read_ = true;
    if (!read.empty()) name_ = read;
  }
  return name_;
}

// Fills the name only when none is set, so a constructor name or one read from the radio is never
// overwritten.
void PairingDevice::set_name_if_empty(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (name_.empty()) name_ = name;
}

// Gives 0 for anything that is not Bluetooth LE (classic or corded), 1 for LE without blepp, and 2
// for blepp.
int PairingDevice::device_index() {
  if (bus_type_ != kBluetoothLe) return 0;
  return blepp_ ? 2 : 1;
}

// Falls back to the base-class default while no transport is attached.
int PairingDevice::default_timeout() {
  auto t = transport();
  return t ? t->default_timeout() : IHardwareDevice::default_timeout();
}

// What the protocol engine asks of its transport goes to the transport of the moment.
void PairingDevice::before_synchronous_command() {
  if (auto t = transport()) t->before_synchronous_command();
}

// Like its neighbours, this works on the snapshot from transport(), which keeps that transport
// alive even if data_disconnect detaches it at the same time. It returns 0 when none is attached.
int PairingDevice::response_token() {
  auto t = transport();
  return t ? t->response_token() : 0;
}

void PairingDevice::on_response_matched(int token) {
  if (auto t = transport()) t->on_response_matched(token);
}

int PairingDevice::hardware_query() {
  auto t = transport();
  return t ? t->hardware_query() : 0;
}

int PairingDevice::report_size() {
  auto t = transport();
  return t ? t->report_size() : IHardwareDevice::report_size();
}

// ---- Connection ----

bool PairingDevice::connected() {
  // Corded devices never disconnect at the radio level, so the Bluetooth state is not consulted.
  if (!btdev_) {
    DEVIO_LOG(g_log, kLogVerbose,
              "PairingDevice::connected returning true (corded device always connected)");
    return true;
  }
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::connected realtime state was %d",
            realtime_bt_connected_ ? 1 : 0);
  // Polls the live radio state and stores it as the realtime flag, the same flag the fast-connect
  // events keep. The connected radio is queried only when the device is connected.
  const bool now = btdev_->connected();
  realtime_bt_connected_ = now;
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::connected realtime state now %d", now ? 1 : 0);
  const std::string radio = now ? btdev_->connected_radio(path_, bus_type_) : std::string();
  bool was;
  bool have_transport;
  {
    std::lock_guard lock(mutex_);
    was = bt_connected_;
    have_transport = hwdev_ != nullptr;
  }
  // A change runs the full connect or disconnect handling. A steady connected state with a
  // transport only refreshes the pairing, which tells the bus if the radio changed.
  if (now != was) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::connected handling state change");
    if (now) {
      onBtConnect(radio);
    } else {
      onBtDisconnect();
    }
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::connected done handling state change");
  } else if (now) {
    if (have_transport) {
      DEVIO_LOG(g_log, kLogInfo,
                "PairingDevice::connected both radio and HID connected, so updating pairing info");
      if (radio.empty()) {
        DEVIO_LOG(g_log, kLogWarning,
                  "PairingDevice::connected completely failed to get connected_radio");
      } else {
        update_pairing(radio);
      }
    } else {
      DEVIO_LOG(g_log, kLogInfo,
                "PairingDevice::connected radio connected but HID not, so not updating pairing "
                "info");
    }
  }
  // Stores the new state here too, because the no-change branches never set it. The result needs
  // both a transport and a radio connection: a device connected by radio but with no data
  // transport yet gives false.
  std::lock_guard lock(mutex_);
  bt_connected_ = now;
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::connected setting _bt_connected to %d", now ? 1 : 0);
  const bool result = hwdev_ && bt_connected_;
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::connected returning (_hwdev=%d && radio=%d) = %d",
            hwdev_ ? 1 : 0, bt_connected_ ? 1 : 0, result ? 1 : 0);
  return result;
}

bool PairingDevice::open() {
  std::shared_ptr<IHardwareDevice> t, m;
  {
    std::lock_guard lock(mutex_);
    // With nothing to open it reports success without opening anything, so true here means
    // "nothing failed".
    if (!hwdev_ || !bt_connected_) {
      DEVIO_LOG(g_log, kLogVerbose, "PairingDevice::open exit (true)");
      return true;
    }
    t = hwdev_;
    m = monitor_;
  }
  DEVIO_LOG(g_log, kLogVerbose, "PairingDevice::open _bt_connected is true, so opening _hwdev");
  // The monitor is opened only after the transport opens, and its own result is ignored. opened_
  // lets a monitor attached later be opened by add_monitor.
  bool ok = t->open();
  if (ok) {
    if (m) m->open();
    std::lock_guard lock(mutex_);
    opened_ = true;
  }
  DEVIO_LOG(g_log, kLogVerbose, "PairingDevice::open exit (%d)", ok ? 1 : 0);
  return ok;
}

void PairingDevice::close() {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::close enter");
  std::shared_ptr<IHardwareDevice> t, m;
  {
    std::lock_guard lock(mutex_);
    // opened_ is cleared before closing so that a monitor added afterwards is not opened.
    opened_ = false;
    t = hwdev_;
    m = monitor_;
  }
  if (t) t->close();
  if (m) m->close();
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::close exit");
}

bool PairingDevice::write(std::vector<Byte> report, bool blocking) {
  DEVIO_LOG(g_log, kLogVerbose, "PairingDevice::write enter");
  // The realtime flag is checked first, so a write fails with NotConnected as soon as a fast
  // disconnect arrives, even before the run-loop BtConnect handling has cleared bt_connected_.
  if (btdev_ && !realtime_bt_connected_) {
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::write not _realtime_bt_connected so returning NotConnected");
    set_error(NotConnected, "NotConnected");
    return false;
  }
  std::shared_ptr<IHardwareDevice> t;
  {
    std::lock_guard lock(mutex_);
    // The transport is used only while the radio is connected. Corded devices keep bt_connected_
    // true.
    if (bt_connected_) t = hwdev_;
  }
  if (!t) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::write exit (false, NotConnected)");
    set_error(NotConnected, "NotConnected");
    return false;
  }
  const bool ok = t->write(std::move(report), blocking);
  if (ok) {
    DEVIO_LOG(g_log, kLogVerbose, "PairingDevice::write exit (true, wrote to device)");
  } else {
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::write exit (false, failed to write to device), err=%d",
              static_cast<int>(error_record().err));
  }
  return ok;
}

// The checks run in order: transport present, then the realtime flag, then the transport's own
// check, then the Bluetooth device's check. When either of the last two fails on a Bluetooth
// device, onBtDisconnect closes transport and monitor and produces onDisconnect. A corded device
// just returns false.
bool PairingDevice::verify_connection_following_timeout() {
  auto t = transport();
  if (!t) {
    DEVIO_LOG(g_log, kLogWarning,
              "PairingDevice::verify_connection_following_timeout() exit, false, _hwdev is null");
    return false;
  }
  if (btdev_ && !realtime_bt_connected_) {
    DEVIO_LOG(g_log, kLogWarning,
              "PairingDevice::verify_connection_following_timeout() exit, false, "
              "_realtime_bt_connected is false");
    return false;
  }
  if (!t->verify_connection_following_timeout()) {
    DEVIO_LOG(g_log, kLogWarning,
              "PairingDevice::_hwdev->verify_connection_following_timeout(hwdev) exit, false, "
              "result from lower layer");
    if (btdev_) onBtDisconnect();
    return false;
  }
  if (btdev_ && !btdev_->verify_connection_following_timeout()) {
    DEVIO_LOG(g_log, kLogWarning,
              "PairingDevice::_btdev->verify_connection_following_timeout() result from btdev is "
              "false");
    onBtDisconnect();
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo,
            "PairingDevice::verify_connection_following_timeout() exit, returning %d", 1);
  return true;
}

// A Bluetooth device counts as visible only when a paired radio is known and the Bluetooth device
// reports it visible through that radio.
bool PairingDevice::visible() {
  if (!btdev_) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::visible not a bt device");
    return true;
  }
  const std::string r = radio();
  if (r.empty()) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::visible returning false, not paired");
    return false;
  }
  const bool result = btdev_->visible(r);
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::visible returning %d", result ? 1 : 0);
  return result;
}

// ---- Pairing ----

void PairingDevice::update_pairing(const std::string& radio) {
  // The radio is compared and stored under the lock, and the bus is told outside it only when the
  // value changed. A change to an empty radio counts as well. shared_from_this requires the device
  // to be owned by a shared_ptr.
  bool changed;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::update_pairing was %s now %s",
              radio_.empty() ? kUnknownRadio : radio_.c_str(),
              radio.empty() ? kUnknownRadio : radio.c_str());
    changed = radio_ != radio;
    if (changed) radio_ = radio;
  }
  if (!changed) return;
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::update_pairing telling bus about pairing change");
  if (auto bus = bus_.lock()) bus->process_unpair(shared_from_this());
}

// Unlike update_pairing, this does not notify the bus.
bool PairingDevice::add_pairing(const std::string& radio) {
  if (!btdev_) {
    DEVIO_LOG(g_log, kLogError, "PairingDevice::add_pairing not a _btdev, trying to add pairing %s",
              radio.c_str());
    return false;
  }
  std::string current;
  {
    std::lock_guard lock(mutex_);
    current = radio_;
  }
  // A known pairing is kept. Only an empty radio or the "unknown" placeholder is replaced.
  if (!current.empty() && current != kUnknownRadio) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::add_pairings already has pairing %s",
              current.c_str());
    return true;
  }
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::add_pairings adding %s", radio.c_str());
  // verify_pairing is handed a copy, and whatever that copy holds afterwards is stored, even when
  // verification fails. Failure is only reported to the manager. The method returns true only if
  // the stored radio is not empty.
  std::string checked = radio;
  if (!btdev_->verify_pairing(checked)) {
    if (auto bus = bus_.lock()) {
      if (auto manager = bus->manager()) {
        manager->report_unreported_error("add_pairing verify_pairing failed");
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    radio_ = checked;
  }
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::add_pairings after verify, is %s", checked.c_str());
  return !checked.empty();
}

// ---- Transports ----

void PairingDevice::produce_connect(bool up) {
  // Each delivery lambda captures self, so the device stays alive until every subscriber has
  // received the event.
  auto self = shared_from_this();
  if (up) {
    Producer<IHardwareDevice::Connect>::produce(
        [self](IHardwareDevice::Connect* s) { s->onConnect(self); },
        "PairingDevice::Connect::onConnect");
  } else {
    Producer<IHardwareDevice::Connect>::produce(
        [self](IHardwareDevice::Connect* s) { s->onDisconnect(self); },
        "PairingDevice::Connect::onDisconnect");
  }
}

// The first transport wins. While one is attached, a second data_connect is ignored until
// data_disconnect clears it.
void PairingDevice::data_connect(std::shared_ptr<IHardwareDevice> transport) {
  bool reading, logging_writes, bt_connected;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::data_connect enter, hid=%d->1 and bt=%d",
              hwdev_ ? 1 : 0, bt_connected_ ? 1 : 0);
    if (hwdev_) {
      DEVIO_LOG(g_log, kLogInfo, "PairingDevice::data_connect exit");
      return;
    }
    hwdev_ = transport;
    reading = reading_;
    logging_writes = logging_writes_;
    bt_connected = bt_connected_;
  }
  // Subscriptions are repeated here for a newly attached transport only when the device already
  // has Read or Write subscribers of its own.
  if (reading) {
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::data_connect reading, so subscribing to connected device");
    Subscriber<IHardwareDevice::Read>::subscribe(transport, Delivery::Immediate,
                                                 "PairingDevice::Read");
  }
  // The Read subscription is in place before onConnect is produced, so reports that follow the
  // event are forwarded. Corded devices keep bt_connected_ true and therefore always produce
  // onConnect here.
  if (bt_connected) {
    const std::string radio = btdev_ ? btdev_->connected_radio(path_, bus_type_) : std::string();
    if (radio.empty()) {
      DEVIO_LOG(g_log, kLogWarning, "PairingDevice::data_connect no paired radio");
    } else {
      update_pairing(radio);
    }
    produce_connect(true);
  }
  if (logging_writes) {
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::data_connect logging writes, so subscribing to connected device");
    Subscriber<IHardwareDevice::Write>::subscribe(transport, Delivery::Immediate,
                                                  "PairingDevice::Write");
  }
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::data_connect exit");
}

// The transport is detached under the lock, then unsubscribed and closed outside it. onDisconnect
// is produced even when no transport was attached.
void PairingDevice::data_disconnect() {
  std::shared_ptr<IHardwareDevice> t;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::data_disconnect enter, hid=%d->0 and bt=%d",
              hwdev_ ? 1 : 0, bt_connected_ ? 1 : 0);
    t = std::move(hwdev_);
    hwdev_.reset();
  }
  if (t) {
    Subscriber<IHardwareDevice::Read>::unsubscribe(t);
    Subscriber<IHardwareDevice::Write>::unsubscribe(t);
    t->close();
  }
  produce_connect(false);
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::data_disconnect exit");
}

// The monitor is opened only if the device was opened and the radio is connected. It is subscribed
// for reads only while this device has readers, and it is never subscribed for writes.
void PairingDevice::add_monitor(std::shared_ptr<IHardwareDevice> monitor) {
  bool reading, opened;
  {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
    reading = reading_;
    opened = opened_ && bt_connected_;
  }
  if (opened) monitor->open();
  if (reading) {
    Subscriber<IHardwareDevice::Read>::subscribe(monitor, Delivery::Immediate,
                                                 "PairingDevice::Read");
  }
}

// Detaches, unsubscribes and closes the monitor, then returns it to the caller, or null when none
// was attached.
std::shared_ptr<IHardwareDevice> PairingDevice::take_monitor() {
  std::shared_ptr<IHardwareDevice> m;
  {
    std::lock_guard lock(mutex_);
    m = std::move(monitor_);
    monitor_.reset();
  }
  if (m) {
    Subscriber<IHardwareDevice::Read>::unsubscribe(m);
    m->close();
  }
  return m;
}

// ---- Events of the transports ----

void PairingDevice::onRead(std::vector<Byte> report, bool remap_index, unsigned error,
                           unsigned length) {
  Producer<IHardwareDevice::Read>::produce(
      [report = std::move(report), remap_index, error, length](IHardwareDevice::Read* s) {
        s->onRead(report, remap_index, error, length);
      },
      "PairingDevice::Read::onRead");
}

void PairingDevice::onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) {
  Producer<IHardwareDevice::Write>::produce(
      [report = std::move(report), err, sys](IHardwareDevice::Write* s) {
        s->onWrite(report, err, sys);
      },
      "PairingDevice::Write::onWrite");
}

// Only the first subscriber turns reading on and subscribes to the transport and monitor. Later
// subscribers return true at once. A failure resets reading_ so the next subscriber tries again.
bool PairingDevice::on_subscribe(IHardwareDevice::Read*) {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::on_subscribe(Read) enter");
  std::shared_ptr<IHardwareDevice> t, m;
  {
    std::lock_guard lock(mutex_);
    if (reading_) {
      DEVIO_LOG(g_log, kLogInfo, "PairingDevice::on_subscribe already reading");
      return true;
    }
    reading_ = true;
    t = hwdev_;
    m = monitor_;
  }
  if (t) {
    if (!Subscriber<IHardwareDevice::Read>::subscribe(t, Delivery::Immediate,
                                                      "PairingDevice::Read")) {
      DEVIO_LOG(g_log, kLogInfo,
                "PairingDevice::on_subscribe exit (false, could not subscribe to read _hwdev)");
      std::lock_guard lock(mutex_);
      reading_ = false;
      return false;
    }
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::on_subscribe successfully subscribed to read _hwdev");
  }
  if (m) {
    if (!Subscriber<IHardwareDevice::Read>::subscribe(m, Delivery::Immediate,
                                                      "PairingDevice::Read")) {
      DEVIO_LOG(g_log, kLogInfo,
                "PairingDevice::on_subscribe exit (false, could not subscribe to read _monitor)");
      std::lock_guard lock(mutex_);
      reading_ = false;
      return false;
    }
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::on_subscribe successfully subscribed to read _monitor");
  }
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::on_subscribe exit (true)");
  return true;
}

// Runs its body only after the last Read subscriber has gone, and then stops reading from both the
// transport and the monitor.
void PairingDevice::on_unsubscribe(IHardwareDevice::Read*) {
  if (Producer<IHardwareDevice::Read>::subscriber_count() != 0) return;
  std::shared_ptr<IHardwareDevice> t, m;
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
    t = hwdev_;
    m = monitor_;
  }
  if (t) Subscriber<IHardwareDevice::Read>::unsubscribe(t);
  if (m) Subscriber<IHardwareDevice::Read>::unsubscribe(m);
}

// The flag makes data_connect subscribe later transports too. Write events come only from the
// transport, never from the monitor.
bool PairingDevice::on_subscribe(IHardwareDevice::Write*) {
  std::shared_ptr<IHardwareDevice> t;
  {
    std::lock_guard lock(mutex_);
    logging_writes_ = true;
    t = hwdev_;
  }
  if (t && !Subscriber<IHardwareDevice::Write>::subscribe(t, Delivery::Immediate,
                                                          "PairingDevice::Write")) {
    return false;
  }
  return true;
}

// Always accepted: connect events are produced whether or not anyone subscribes, so no state is
// needed.
bool PairingDevice::on_subscribe(IHardwareDevice::Connect*) {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::on_subscribe(Connect) enter");
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::on_subscribe(Connect) exit true");
  return true;
}

// ---- Events of the Bluetooth device ----

void PairingDevice::onBtConnect(std::string radio) {
  // bt_connected_ is set before the pairing is updated and before the transport is reopened. The
  // transport and monitor are reopened only when someone is reading, and failures are only logged.
  // onConnect is produced even when no transport is attached.
  bool reading;
  std::shared_ptr<IHardwareDevice> t, m;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::onBtConnect enter, device was _bt_connected=%d, radio=%s, new "
              "radio=%s",
              bt_connected_ ? 1 : 0, radio_.c_str(), radio.c_str());
    bt_connected_ = true;
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtConnect setting _bt_connected to true");
    reading = reading_;
    t = hwdev_;
    m = monitor_;
  }
  if (radio.empty()) {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtConnect missing radio information");
  } else {
    update_pairing(radio);
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtConnect device now paired to radio %s",
              radio.c_str());
  }
  if (reading) {
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::onBtConnect reading so ensure hwdev is open (should already be "
              "open, but we're making sure)");
    if (t && !t->open()) {
      DEVIO_LOG(g_log, kLogInfo,
                "PairingDevice::onBtConnect reading but could not open device on bt connect");
    }
    if (m && !m->open()) {
      DEVIO_LOG(g_log, kLogInfo,
                "PairingDevice::onBtConnect reading but could not open monitor on bt connect");
    }
  } else {
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtConnect not reading so no need to open device");
  }
  produce_connect(true);
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtConnect exit");
}

// The transport and monitor are closed but stay attached, and radio_ is kept, so the pairing
// survives a disconnect and a later onBtConnect can reopen them.
void PairingDevice::onBtDisconnect() {
  std::shared_ptr<IHardwareDevice> t, m;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo,
              "PairingDevice::onBtDisconnect enter, device was _bt_connected=%d paired to %s",
              bt_connected_ ? 1 : 0, radio_.c_str());
    bt_connected_ = false;
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtDisconnect setting _bt_connected to false");
    t = hwdev_;
    m = monitor_;
  }
  if (t) t->close();
  if (m) m->close();
  produce_connect(false);
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtDisconnect exit");
}

// Changes only the realtime flag. bt_connected_, the pairing and the connect events wait for the
// run-loop BtConnect path.
void PairingDevice::onBtFastConnect(std::string) {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtFastConnect _realtime_bt_connected=%d->1",
            realtime_bt_connected_ ? 1 : 0);
  realtime_bt_connected_ = true;
}

void PairingDevice::onBtFastDisconnect() {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtFastDisconnect realtime_bt_connected=%d->0",
            realtime_bt_connected_ ? 1 : 0);
  realtime_bt_connected_ = false;
}

// The radio is passed through unchecked, so an empty one clears the pairing and notifies the bus.
void PairingDevice::onBtPairingResolve(std::string radio) {
  DEVIO_LOG(g_log, kLogInfo,
            "PairingDevice::onBtPairingResolve enter, device was radio=%s, now radio=%s",
            this->radio().c_str(), radio.c_str());
  update_pairing(radio);
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtPairingResolve exit");
}

// An unpair from another radio is ignored. For the paired radio, radio_ is cleared and the bus's
// process_unpair decides what happens to the device.
void PairingDevice::onBtUnpair(std::string radio) {
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtUnpair enter");
  {
    std::lock_guard lock(mutex_);
    if (radio != radio_) {
      DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtUnpair wrong radio unpaired: %s",
                radio.c_str());
      DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtUnpair exit");
      return;
    }
    DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtUnpair device was paired to: %s",
              radio_.c_str());
    radio_.clear();
  }
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtUnpair telling bus about unpairing");
  if (auto bus = bus_.lock()) bus->process_unpair(shared_from_this());
  DEVIO_LOG(g_log, kLogInfo, "PairingDevice::onBtUnpair exit");
}

}  // namespace devio
