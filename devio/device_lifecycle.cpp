// The lifecycle of Device: start-up and teardown, following the transport's connects and
// the application's activity, and the configuration cookie of feature 0x0020 through which
// the device's settings are claimed and released.
#include "devio/config_items.h"
#include "devio/device.h"
#include "devio/device_log.h"
#include "devio/ireceiver_attached_device.h"
#include "platform/usb_ids.h"

namespace devio {
namespace {

// Feature id of the configuration-change feature that holds the cookie.
constexpr int kConfigChangeId = 0x0020;

}  // namespace

// Prepares the device for use: the cross-process mutex, the activity subscription, and three
// timers whose events arrive through onTimerEvent. A null manager keeps any earlier one, skips the
// activity subscription and error reports, and leaves the brb workaround off. Always returns true.
bool Device::initDevice(std::shared_ptr<IDeviceManager> manager) {
  DEVIO_LOG(device_log(), kLogDebug, "Device::initDevice() enter");
  if (manager) manager_ = manager;
  const uint16_t product = hwdev_->pid();
  // Receivers and everything behind them share one lock: they share one radio.
  const bool shared = platform::usb_ids::isReceiverPid(product) ||
                      hwdev_->bus_type() == IHardwareDevice::kBehindReceiver;
  // A device on its own bus gets a mutex name derived from its product id.
  const std::string mutex_name = shared ? kReceiverMutexName : device_mutex_name(product);
  named_mutex_ = std::make_unique<NamedMutex>(mutex_name, false);
  DEVIO_LOG(device_log(), kLogDebug, "Mutex name: %s", mutex_name.c_str());
  DEVIO_LOG(device_log(), kLogDebug, "Device::initDevice enter, pid=0x%x", product);

  if (manager) {
    if (!Subscriber<IDeviceManager::ActiveChanged>::subscribe(
            manager, Delivery::RunLoop, "Device::IDeviceManager::ActiveChanged::onActiveChanged")) {
      manager->report_unreported_error(
          "Device::initDevice subscribe(IDeviceManager::ActiveChanged)");
    }
    // The starting activity comes from the manager; later changes arrive through onActiveChanged.
    active_.store(manager->is_active());
  }
  DEVIO_LOG(device_log(), kLogDebug, "Device::initDevice exit");

  deactivation_timer_ = std::make_shared<Timer>(kDeactivationTimer);
  cache_write_timer_ = std::make_shared<Timer>(kCacheWriteTimer);
  fw_check_timer_ = std::make_shared<Timer>(kFwCheckTimer);
  const std::pair<std::shared_ptr<Timer>, const char*> timers[] = {
      {deactivation_timer_, "Device::initDevice subscribe(deactivation_timer)"},
      {cache_write_timer_, "Device::initDevice subscribe(cache_write_timer)"},
      {fw_check_timer_, "Device::initDevice subscribe(fw_check_timer)"}};
  for (const auto& [timer, where] : timers) {
    if (!Subscriber<ITimer::TimerEvent>::subscribe(timer, Delivery::RunLoop,
                                                   "Device::ITimer::TimerEvent::onTimerEvent") &&
        manager) {
      manager->report_unreported_error(where);
    }
  }

  if (hwdev_->bus_type() == IHardwareDevice::kBehindReceiver) {
    bool enabled = false;
    // A missing manager, a failed config read or a false value all leave the workaround off.
    if (!manager || !manager->config_get(config::brb_workaround, &enabled) || !enabled) {
      DEVIO_LOG(device_log(), kLogInfo, "Tessel device but brb workaround disabled, pid=0x%x",
                product);
    } else {
      brb_enabled_.store(true);
      DEVIO_LOG(device_log(), kLogInfo, "This tessel device enabling the brb workaround, pid=0x%x",
                product);
    }
  }
  DEVIO_LOG(device_log(), kLogDebug, "Device::initDevice() exit");
  return true;
}

// Marks the device removed and drops its hardware subscriptions. It resets started_ and
// read_subscribed_ under lifecycle_mutex_, so a later start() would subscribe afresh, then closes
// the hardware.
void Device::uninitDevice() {
  DEVIO_LOG(device_log(), kLogDebug, "Device::uninitDevice() enter");
  removed_.store(true);
  {
    std::lock_guard lock(lifecycle_mutex_);
    Subscriber<IHardwareDevice::Connect>::unsubscribe(hwdev_);
    Subscriber<IHardwareDevice::Read>::unsubscribe(hwdev_);
    started_ = false;
    read_subscribed_ = false;
  }
  if (auto m = manager_.lock()) Subscriber<IDeviceManager::ActiveChanged>::unsubscribe(m);
  hwdev_->close();
  DEVIO_LOG(device_log(), kLogDebug, "Device::uninitDevice() exit");
}

// Subscribes to hardware connects once. The atomic check skips the lock on the common path, and
// the second check under the lock stops two callers from both subscribing. A failed connect
// subscription returns false with started_ still false, so the next call tries again.
bool Device::start() {
  if (started_.load()) return true;
  std::lock_guard lock(lifecycle_mutex_);
  if (started_) return true;
  if (!Subscriber<IHardwareDevice::Connect>::subscribe(hwdev_, Delivery::RunLoop,
                                                       "Device::IHardwareDevice::Connect")) {
    if (auto m = manager_.lock()) {
      m->report_unreported_error("Device::initDevice subscribe(IHardwareDevice::Connect)");
    }
    return false;
  }
  // Reading is subscribed and the hardware opened only when the hardware is present. If the read
  // subscription fails, started_ is still set, and process_connect retries it through
  // ensure_read_subscription.
  if (hwdev_->connected()) {
    if (!read_subscribed_) {
      if (Subscriber<IHardwareDevice::Read>::subscribe(hwdev_, Delivery::Immediate,
                                                       "Device::IHardwareDevice::Read::onRead")) {
        read_subscribed_ = true;
      } else if (auto m = manager_.lock()) {
        m->report_unreported_error("Device::initDevice subscribe(IHardwareDevice::Read)");
      }
      hwdev_->open();
    }
    // connected_ follows active_: in an inactive session the device reports itself not connected
    // although the hardware is present.
    connected_.store(active_.load());
  } else {
    connected_.store(false);
  }
  started_ = true;
  return true;
}

bool Device::ensure_read_subscription() {
  if (read_subscribed_.load()) return true;
  std::lock_guard lock(lifecycle_mutex_);
  if (read_subscribed_) return true;
  if (!Subscriber<IHardwareDevice::Read>::subscribe(hwdev_, Delivery::Immediate,
                                                    "Device::IHardwareDevice::Read::onRead")) {
    return false;
  }
  read_subscribed_ = true;
  return true;
}

// Starts the device lazily, so the first query also subscribes to connects.
bool Device::connected() {
  start();
  return connected_.load();
}

// Hardware write reports are forwarded only once someone subscribes to them. The subscription
// stands even if the hardware subscription failed, which is only logged.
bool Device::on_subscribe(IDevice::WriteReport*) {
  if (Subscriber<IHardwareDevice::Write>::subscribe(hwdev_, Delivery::Immediate,
                                                    "Device::IHardwareDevice::Write::onWrite")) {
    DEVIO_LOG(device_log(), kLogDebug, "subscribed to write reports");
  } else {
    DEVIO_LOG(device_log(), kLogWarning, "could not subscribe to write reports, err=%d",
              static_cast<int>(error_record().err));
  }
  return true;
}

bool Device::on_subscribe(IDevice::Connect*) {
  DEVIO_LOG(device_log(), kLogDebug, "subscribing to connect");
  start();
  return true;
}

void Device::onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) {
  // Reports are dropped while the session is inactive.
  if (!active_.load()) return;
  Producer<IDevice::WriteReport>::produce(
      [=](IDevice::WriteReport* s) { s->onWriteReport(report, err, sys); },
      "Device::Report::onWriteReport");
}

// ---- Connects ----

void Device::onConnect(std::shared_ptr<IHardwareDevice>) {
  process_connect();
}
void Device::onDisconnect(std::shared_ptr<IHardwareDevice>) {
  process_disconnect();
}

std::shared_ptr<IFeature0020ConfigChange> Device::config_feature() {
  return feature_as<IFeature0020ConfigChange>(*this, kConfigChangeId);
}

// The configured list is taken and emptied under the lock, so configured() is false from here on.
// Subscribers hear onConfigChange only when the list held something, and each feature is told
// outside the lock.
void Device::tell_features_configuration_lost(const char* why) {
  std::vector<std::shared_ptr<Feature>> lost;
  {
    std::lock_guard lock(lifecycle_mutex_);
    lost.swap(configured_features_);
  }
  if (!lost.empty()) {
    Producer<IDevice::ConfigChange>::produce([](IDevice::ConfigChange* s) { s->onConfigChange(); },
                                             "Device::Report::onConfigChange");
  }
  for (const auto& feature : lost) {
    DEVIO_LOG(device_log(), kLogInfo, "onConnect: telling feature 0x%04x about the %s",
              feature->id(), why);
    feature->clear_configured();
  }
}

// Handles a hardware connect, a return to active, a deferred connect from the firmware-check
// timer, and confirm_configuration. In order, it defers while reports are still flowing, ignores
// the connect or schedules deactivation when inactive, and checks the firmware. It then verifies
// the device still holds our cookie, lets pending features write their changes and writes the
// cookie. Finally it reports onConnect with whether the configuration is still ours.
void Device::process_connect() {
  const unsigned product = hwdev_->pid();
  DEVIO_LOG(device_log(), kLogDebug, "Device::onConnect() pid=0x%x begin...", product);
  if (!ensure_read_subscription()) {
    if (auto m = manager_.lock()) {
      m->report_unreported_error("Device::onConnect subscribe(IHardwareDevice::Read)");
    }
  }
  const DeviceTimings t = timings();
  // A connect for a device that already counts as connected is put off while its reports are
  // recent. With a deferral of 1000 ms and the last report 300 ms ago, the firmware-check timer is
  // kicked and its event calls back here later.
  if (connected_.load()) {
    DEVIO_LOG(device_log(), kLogDebug, "connect of already connected device");
    const int64_t since_ns =
        platform::clock().now().time_since_epoch().count() - last_report_time_ns_.load();
    const long since_ms = static_cast<long>(since_ns / 1000000);
    DEVIO_LOG(device_log(), kLogDebug, "its been %ld milliseconds since last report", since_ms);
    if (since_ms < t.connect_deferral_ms) {
      DEVIO_LOG(device_log(), kLogDebug,
                "time since last report less than a second, so delaying onConnect processing");
      if (fw_check_timer_) fw_check_timer_->kick(t.connect_deferral_ms);
      DEVIO_LOG(device_log(), kLogDebug, "...Device::onConnect() pid=0x%x end.", product);
      return;
    }
  }
  // In an inactive session connected_ is left unchanged, and a configured device gets the
  // deactivation timer so its cookie can be released after the delay.
  if (!active_.load()) {
    if (configured()) {
      DEVIO_LOG(device_log(), kLogInfo,
                "inactive session, device configured, connect triggering deactivation");
      if (deactivation_timer_) deactivation_timer_->start(t.deactivation_delay_ms);
    } else {
      DEVIO_LOG(device_log(), kLogInfo, "inactive session, device not configured, connect ignored");
    }
    DEVIO_LOG(device_log(), kLogDebug, "...Device::onConnect() pid=0x%x end.", product);
    return;
  }
  if (brb_active_.exchange(false)) {
    DEVIO_LOG(device_log(), kLogInfo, "Deactivating brb workaround");
  }

  bool was_configured = configured();
  bool lost = false;
  bool foreign = false;
  // NotConnected means the device went away mid-step: the caller returns without reporting a
  // connect or touching connected_.
  auto not_connected = [&] {
    if (error_record().err != NotConnected) return false;
    DEVIO_LOG(device_log(), kLogInfo, "Not reporting connect due to NotConnected");
    return true;
  };

  // Any other firmware-check failure, including a firmware change, clears the error and treats the
  // device as not configured, so the cookie is not checked.
  if (!do_fwcheck()) {
    if (not_connected()) return;
    DEVIO_LOG(device_log(), kLogWarning, "onConnect: fw check failed, err=%d",
              static_cast<int>(error_record().err));
    clear_error();
    was_configured = false;
  }

  if (!was_configured) {
    DEVIO_LOG(device_log(), kLogDebug, "onConnect: device not configured");
  } else if (auto cc = config_feature(); !cc) {
    if (not_connected()) return;
    DEVIO_LOG(device_log(), kLogInfo,
              "onConnect: losing configuration because no 0x0020 feature present");
    lost = true;
  } else {
    DEVIO_LOG(device_log(), kLogDebug, "OnConnect is reading cookie");
    uint16_t value = 0;
    if (!cc->GetCookie(&value)) {
      DEVIO_LOG(device_log(), kLogWarning, "onConnect: could not read cookie, err=%d",
                static_cast<int>(error_record().err));
      if (not_connected()) return;
      DEVIO_LOG(device_log(), kLogInfo,
                "onConnect: losing configuration because could not get cookie");
      lost = true;
    } else {
      DEVIO_LOG(device_log(), kLogDebug, "OnConnect: read cookie %04x", value);
      // A different cookie means another owner claimed the device. A nonzero one is kept in
      // foreign_cookie_ so set_configured will not pick it for us. foreign is set on any mismatch,
      // zero included, so the device is not marked as left dirty by us.
      if (value != cookie_.load()) {
        DEVIO_LOG(device_log(), kLogInfo,
                  "onConnect: losing configuration because cookie did not match");
        lost = true;
        foreign = true;
        if (value != 0) foreign_cookie_.store(value);
      } else {
        DEVIO_LOG(device_log(), kLogDebug, "onConnect: cookie matched");
      }
    }
  }

  // The pending list is copied so the writes run without lifecycle_mutex_ held. When the
  // configuration is lost, nothing is written and the features stay pending.
  std::vector<std::shared_ptr<Feature>> pending;
  {
    std::lock_guard lock(lifecycle_mutex_);
    pending = pending_features_;
  }
  if (!pending.empty() && !lost) {
    DEVIO_LOG(device_log(), kLogInfo, "onConnect: Letting features write pending changes");
    for (const auto& feature : pending) {
      // The writing flag brackets the write, and was_configured tells the feature whether its
      // earlier settings still stand on the device.
      feature->set_writing_pending(true);
      const bool ok = feature->write_pending_changes(was_configured);
      feature->set_writing_pending(false);
      if (!ok) {
        DEVIO_LOG(device_log(), kLogWarning,
                  "onConnect: losing configuration because some feature could not write pending "
                  "changes, err=%d",
                  static_cast<int>(error_record().err));
        lost = true;
        // Still pending: the next connect tries again.
        if (not_connected()) return;
      }
      {
        std::lock_guard lock(lifecycle_mutex_);
        std::erase(pending_features_, feature);
      }
      // Off the list, the feature must be able to register again, whatever happened.
      feature->clear_pending_registered();
    }
    {
      // Writing our cookie marks the configuration complete. set_configured defers this write
      // while changes are pending, so it is done here, after they are written.
      if (auto cc = config_feature()) {
        DEVIO_LOG(device_log(), kLogInfo,
                  "onConnect is writing cookie to 0x0020 feature (config complete)");
        if (!cc->SetCookie(cookie_.load())) {
          DEVIO_LOG(device_log(), kLogWarning,
                    "onConnect: losing configuration because could not write configuration "
                    "complete to receiver, err=%d",
                    static_cast<int>(error_record().err));
          lost = true;
          if (not_connected()) return;
        }
      }
    }
  }

  bool configured_by_us;
  // A configuration lost without another owner taking it may have left our partial settings on the
  // device, so device_unowned_but_dirty_ makes shutdown() clear the cookie anyway.
  if (lost) {
    tell_features_configuration_lost("lost configuration");
    if (!foreign) device_unowned_but_dirty_.store(true);
    configured_by_us = false;
  } else {
    configured_by_us = was_configured;
  }
  // connected_ is set even when the configuration was lost; configured_by_us tells subscribers
  // whether they must configure again.
  connected_.store(true);
  DEVIO_LOG(device_log(), kLogInfo, "onConnect: sending connect with device_configured_by_us = %d",
            configured_by_us ? 1 : 0);
  auto self = shared_from_this();
  Producer<IDevice::Connect>::produce(
      [=](IDevice::Connect* s) { s->onConnect(self, configured_by_us); },
      "Device::Connect::onConnect");
  DEVIO_LOG(device_log(), kLogDebug, "...Device::onConnect() pid=0x%x end.", product);
}

// Stops both timers so neither a deactivation nor a deferred connect fires after the device has
// left, then reports onDisconnect. Also used when the session goes inactive.
void Device::process_disconnect() {
  const unsigned product = hwdev_->pid();
  DEVIO_LOG(device_log(), kLogDebug, "Device::onDisconnect enter, pid = 0x%x", product);
  if (deactivation_timer_) deactivation_timer_->stop();
  if (fw_check_timer_) fw_check_timer_->stop();
  connected_.store(false);
  auto self = shared_from_this();
  Producer<IDevice::Connect>::produce([=](IDevice::Connect* s) { s->onDisconnect(self); },
                                      "Device::Connect::onDisconnect");
  DEVIO_LOG(device_log(), kLogDebug, "Device::onDisconnect exit, pid = 0x%x", product);
}

void Device::onActiveChanged(bool active) {
  DEVIO_LOG(device_log(), kLogDebug, "Device::onActiveChanged(active = %d)", active ? 1 : 0);
  // exchange returns the previous value, so a repeated notice of the same state does nothing. The
  // new value is stored even when the device is not started or not connected.
  if (active_.exchange(active) == active) return;
  DEVIO_LOG(device_log(), kLogInfo, "Changed active state to %d", active ? 1 : 0);
  bool started;
  {
    std::lock_guard lock(lifecycle_mutex_);
    started = started_;
  }
  if (!started || !hwdev_->connected()) return;
  // Going active cancels a scheduled deactivation and runs full connect processing. Going inactive
  // reports a disconnect and, for a configured device, schedules the release of its cookie after
  // deactivation_delay_ms.
  if (active) {
    DEVIO_LOG(device_log(), kLogInfo, "Going active while device %04x is connected", pid());
    if (deactivation_timer_) deactivation_timer_->stop();
    process_connect();
  } else {
    DEVIO_LOG(device_log(), kLogInfo, "Going inactive while device %04x is connected", pid());
    process_disconnect();
    if (configured() && deactivation_timer_) {
      deactivation_timer_->start(timings().deactivation_delay_ms);
    }
  }
}

void Device::onTimerEvent(int timer_id) {
  // The timer id selects the action; unknown ids are ignored.
  switch (timer_id) {
    case kDeactivationTimer:
      deactivate();
      break;
    case kCacheWriteTimer:
      perform_cache_write();
      break;
    case kFwCheckTimer:
      process_connect();
      break;
    default:
      break;
  }
}

// Releases the device after an inactive delay if it still holds our cookie: it writes cookie 0 and
// tells configured features they lost their configuration. Skipped if the session became active
// again or the device is absent. Also skipped if it lacks the 0x0020 feature, or its cookie cannot
// be read or belongs to someone else.
void Device::deactivate() {
  const unsigned product = pid();
  DEVIO_LOG(device_log(), kLogInfo, "Starting deactivation of device %04x", product);
  if (active_.load()) {
    DEVIO_LOG(device_log(), kLogInfo, "Deactivation for device %04x skipped due to active_",
              product);
    return;
  }
  bool started;
  {
    std::lock_guard lock(lifecycle_mutex_);
    started = started_;
  }
  if (!started || !hwdev_->connected()) {
    DEVIO_LOG(device_log(), kLogInfo,
              "Deactivation for device %04x skipped due to !hwdev->connected()", product);
    return;
  }
  auto cc = config_feature();
  if (!cc) {
    DEVIO_LOG(device_log(), kLogInfo,
              "Deactivation: skipping deactivation because no 0x0020 feature");
    return;
  }
  DEVIO_LOG(device_log(), kLogInfo,
            "Deactivation is checking 0x0020 feature to see if we still hold the configuration");
  uint16_t value = 0;
  if (!cc->GetCookie(&value)) {
    DEVIO_LOG(device_log(), kLogWarning,
              "Deactivation: skipping deactivation because could not read cookie, err=%d",
              static_cast<int>(error_record().err));
    return;
  }
  if (value == cookie_.load()) {
    DEVIO_LOG(device_log(), kLogInfo,
              "Deactivation: we still hold configuration, resetting device by clearing 0x0020 "
              "cookie");
    if (!cc->SetCookie(0)) {
      DEVIO_LOG(device_log(), kLogWarning, "could not clear cookie in 0x0020 feature, errcode=%d",
                static_cast<int>(error_record().err));
    }
    // Features are told even when clearing the cookie failed.
    tell_features_configuration_lost("reset");
  } else {
    DEVIO_LOG(device_log(), kLogInfo,
              "Deactivation: skipping deactivation because cookie did not match");
    if (value != 0) foreign_cookie_.store(value);
  }
  DEVIO_LOG(device_log(), kLogInfo, "Deactivation exit");
}

// Runs connect processing again for a started, connected device, which writes any pending changes
// and then the cookie.
void Device::confirm_configuration() {
  DEVIO_LOG(device_log(), kLogDebug, "Device::confirm_configuration(pid = 0x%04x) begin...", pid());
  bool started;
  {
    std::lock_guard lock(lifecycle_mutex_);
    started = started_;
  }
  if (started && hwdev_->connected()) process_connect();
  DEVIO_LOG(device_log(), kLogDebug, "Device::confirm_configuration(pid = 0x%04x) ...end", pid());
}

// ---- Configuration ownership ----

bool Device::configured() {
  std::lock_guard lock(lifecycle_mutex_);
  return !configured_features_.empty();
}

bool Device::has_pending_changes() {
  std::lock_guard lock(lifecycle_mutex_);
  return !pending_features_.empty();
}

// Records feature as relying on the device's configuration. The first such feature claims the
// device: it tells a receiver that software is present, resets any foreign cookie to 0, and picks
// a new cookie of ours. Any failure before the push returns false with the list still empty, so
// the next call attempts the claim again.
bool Device::set_configured(std::shared_ptr<Feature> feature) {
  if (shutdown_.load()) {
    set_error(ShutDown);
    return false;
  }
  bool first, pending;
  {
    std::lock_guard lock(lifecycle_mutex_);
    first = configured_features_.empty();
    pending = !pending_features_.empty();
  }
  if (first) {
    auto* receiver_side = dynamic_cast<IReceiverAttachedDevice*>(hwdev_.get());
    if (hwdev_->bus_type() == IHardwareDevice::kBehindReceiver && receiver_side) {
      receiver_prepared_.store(true);
      if (!receiver_side->set_software_present()) return false;
    }
    auto cc = config_feature();
    // Only a device known to lack the feature goes on without a cookie; one that could not
    // be asked (away, busy, no answer) would get a cookie it never holds, and its next
    // connect would take the configuration for lost.
    if (!cc && error_record().err != NotPresent) {
      DEVIO_LOG(device_log(), kLogWarning,
                "set_configured could not look for the 0x0020 feature, err=%d",
                static_cast<int>(error_record().err));
      return false;
    }
    if (cc) {
      uint16_t existing = 0;
      if (!cc->GetCookie(&existing)) return false;
      DEVIO_LOG(device_log(), kLogInfo, "set_configured read existing cookie from device: 0x%04x",
                existing);
      if (existing != 0) {
        foreign_cookie_.store(existing);
        DEVIO_LOG(device_log(), kLogInfo,
                  "set_configured is writing 0 cookie to 0x0020 feature to reset device");
        if (!cc->SetCookie(0)) return false;
      }
    }
    // The draw is bumped by one when at or above foreign_cookie_, so it skips the foreign value:
    // with foreign 0x1234, a draw of 0x1234 becomes 0x1235 while 0x1233 stays. With
    // foreign_cookie_ at 0, every draw is bumped.
    unsigned picked = random(1, 0xFFFE);
    if (picked >= foreign_cookie_.load()) ++picked;
    const uint16_t chosen = static_cast<uint16_t>(picked);
    DEVIO_LOG(device_log(), kLogInfo, "set_configured picked a new cookie 0x%04x", chosen);
    // While changes are pending the cookie is only remembered; process_connect writes it after the
    // pending features have written theirs.
    if (pending) {
      DEVIO_LOG(device_log(), kLogInfo,
                "set_configured delaying writing of new cookie because we are processing a "
                "pending change");
    } else if (cc) {
      DEVIO_LOG(device_log(), kLogInfo, "set_configured is writing new cookie to 0x0020 feature");
      if (!cc->SetCookie(chosen)) return false;
    }
    cookie_.store(chosen);
    Producer<IDevice::ConfigChange>::produce([](IDevice::ConfigChange* s) { s->onConfigChange(); },
                                             "Device::Report::onConfigChange");
  }
  {
    std::lock_guard lock(lifecycle_mutex_);
    configured_features_.push_back(std::move(feature));
  }
  // The device is now configured by us, so the dirty flag that would make shutdown() reset it is
  // cleared.
  device_unowned_but_dirty_.store(false);
  return true;
}

// Queues feature for process_connect to write its changes; after shutdown the change is dropped
// while success is reported. When the queue is empty on a device behind a receiver, the receiver's
// slot is marked configured. If set_configured has not yet told the receiver that software is
// present, that is done first.
bool Device::register_pending_change(std::shared_ptr<Feature> feature) {
  if (shutdown_.load()) return true;
  bool none_pending;
  {
    std::lock_guard lock(lifecycle_mutex_);
    none_pending = pending_features_.empty();
  }
  auto* receiver_side = dynamic_cast<IReceiverAttachedDevice*>(hwdev_.get());
  if (hwdev_->bus_type() == IHardwareDevice::kBehindReceiver && none_pending && receiver_side) {
    if (!receiver_prepared_.load()) {
      if (!receiver_side->set_software_present()) return false;
      receiver_prepared_.store(true);
    }
    if (!receiver_side->set_slot_configured()) return false;
  }
  std::lock_guard lock(lifecycle_mutex_);
  pending_features_.push_back(std::move(feature));
  return true;
}

// shutdown_ is set first so set_configured refuses new work and register_pending_change drops it.
// A device configured by us, or left dirty, gets cookie 0 and its configured list emptied whether
// or not the write succeeds. The result reports only the receiver's clear_software_present.
bool Device::shutdown() {
  shutdown_.store(true);
  DEVIO_LOG(device_log(), kLogInfo, "Device::shutdown");
  bool result = true;
  auto* receiver_side = dynamic_cast<IReceiverAttachedDevice*>(hwdev_.get());
  if (receiver_prepared_.load() && hwdev_->bus_type() == IHardwareDevice::kBehindReceiver &&
      receiver_side) {
    result = receiver_side->clear_software_present();
  }
  const bool dirty = device_unowned_but_dirty_.load();
  if (configured() || dirty) {
    DEVIO_LOG(device_log(), kLogInfo, "configured = %d, device_unowned_but_dirty = %d",
              configured() ? 1 : 0, dirty ? 1 : 0);
    if (auto cc = config_feature()) {
      DEVIO_LOG(device_log(), kLogInfo,
                "set_configured is resetting device by clearing cookie in 0x0020 feature");
      if (!cc->SetCookie(0)) {
        DEVIO_LOG(device_log(), kLogWarning, "could not clear cookie in 0x0020 feature, errcode=%d",
                  static_cast<int>(error_record().err));
      }
    }
    std::lock_guard lock(lifecycle_mutex_);
    configured_features_.clear();
    device_unowned_but_dirty_.store(false);
  }
  return result;
}

}  // namespace devio
