/*
 * Groups the pieces that an inner bus reports into combined devices, and passes the inner bus's
 * plug, unplug and power events on to this bus's own subscribers. devices() both lists the devices
 * and does the merging. It keeps a set of CombinerDevice objects keyed by physical id, adds each
 * piece to its device, and produces onPlug when the last piece a device needs arrives. Inner
 * events reach onPlug, onUnplug and onPowerChange through the run loop once someone subscribes
 * here or calls devices(). onPlug runs devices() again to merge a new piece, and onUnplug removes
 * the piece from every combined device.
 */
#include "devio/combiner_bus.h"

#include "devio/combiner_device.h"
#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/ihardware_device.h"
#include "devio/log.h"

namespace devio {
namespace {
LogContext g_log("CombinerBus");
}  // namespace

// With is_transparent set, std::set uses these three overloads, so combined_ can be searched with
// a plain path string as well as with a device.
bool CombinerBus::ByPath::operator()(const std::shared_ptr<CombinerDevice>& a,
                                     const std::shared_ptr<CombinerDevice>& b) const {
  return a->path() < b->path();
}
bool CombinerBus::ByPath::operator()(const std::shared_ptr<CombinerDevice>& a,
                                     const std::string& b) const {
  return a->path() < b;
}
bool CombinerBus::ByPath::operator()(const std::string& a,
                                     const std::shared_ptr<CombinerDevice>& b) const {
  return a < b->path();
}

CombinerBus::CombinerBus(std::weak_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> inner)
    : inner_(std::move(inner)), manager_(std::move(manager)) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus constructor");
}

CombinerBus::~CombinerBus() {
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::~CombinerBus");
}

std::vector<std::shared_ptr<IBluetoothBus>> CombinerBus::bluetooth_busses() {
  return inner_->bluetooth_busses();
}

std::vector<std::shared_ptr<IHardwareSecondaryBus>> CombinerBus::secondary_busses() {
  return inner_->secondary_busses();
}

// Inner events are queued for the application's run loop, so the handlers below run there rather
// than on the thread that produced them.
bool CombinerBus::subscribe_to_inner() {
  return Subscriber<IHardwareBus::PlugUnplug>::subscribe(inner_, Delivery::RunLoop,
                                                         "CombinerBus::PlugUnplug");
}

// All of this bus's events come from the inner bus, so a subscription here succeeds only if
// subscribing to the inner bus does.
bool CombinerBus::on_subscribe(IHardwareBus::PlugUnplug*) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::on_subscribe enter");
  const bool ret = subscribe_to_inner();
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::on_subscribe exit, ret=%d", ret ? 1 : 0);
  return ret;
}

std::vector<std::shared_ptr<IHardwareDevice>> CombinerBus::devices() {
  // Held for the whole merge, so that onUnplug cannot change combined_ while pieces are being
  // added.
  std::lock_guard lock(mutex_);
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices enter");
  // A list made without the inner subscription would miss later plugs and unplugs, so a failed
  // subscription returns an empty list.
  if (!subscribe_to_inner()) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices exit (false, subscribe failed)");
    return {};
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices starting getting list of underlying devices");
  const auto pieces = inner_->devices();
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices finished getting list of underlying devices");

  std::vector<std::shared_ptr<IHardwareDevice>> result;
  // Devices that were already whole from earlier calls are listed first and are not announced
  // again.
  for (const auto& device : combined_) {
    if (device->whole()) result.push_back(device);
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices discovering new devices");
  // An empty inner list with an error set means the inner bus failed, not that it has no devices.
  // The error stays in the record, and even the already-whole devices are withheld.
  if (pieces.empty() && error_record().err != NoError) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices exit (propogating error %d)",
              static_cast<int>(error_record().err));
    return {};
  }
  for (const auto& piece : pieces) {
    // A piece whose number equals its pieces-needed value stands for a whole device, and it passes
    // through without being combined.
    if (piece->pieces_needed() == piece->piece()) {
      DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices single complete piece");
      result.push_back(piece);
      continue;
    }
    if (piece->physical_id().empty()) {
      // Without a physical identity the pieces of different devices would look alike.
      DEVIO_LOG(g_log, kLogWarning, "CombinerBus::devices ignoring a piece without physical id");
      continue;
    }
    // The candidate's path is the piece's physical id, which is the set's key. The candidate is
    // kept only when no device with that id exists yet.
    auto candidate = std::make_shared<CombinerDevice>(weak_from_this(), piece);
    std::shared_ptr<CombinerDevice> device;
    bool was_whole = false;
    auto it = combined_.find(candidate->path());
    if (it == combined_.end()) {
      DEVIO_LOG(g_log, kLogInfo,
                "CombinerBus::devices using a piece to start creating a new device");
      device = candidate;
      combined_.insert(device);
    } else {
      DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices merging in a piece");
      device = *it;
      was_whole = device->whole();
      // add_piece returns true for a bit that is already present, so a repeated piece merges as a
      // no-op. A false return aborts the whole listing and leaves its error set.
      if (!device->add_piece(piece)) {
        DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices exit (false, failed to add piece, err=%d)",
                  static_cast<int>(error_record().err));
        return {};
      }
    }
    // Only the step into wholeness announces the device. For example, with a needed mask of 3, a
    // device holding piece 1 gets piece 2: was_whole is false and whole() becomes true, so the
    // device is listed and onPlug is produced once.
    if (!was_whole && device->whole()) {
      DEVIO_LOG(g_log, kLogInfo,
                "CombinerBus::devices adding a piece finished a device to completion");
      result.push_back(device);
      DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices producing onPlug event");
      std::shared_ptr<IHardwareDevice> plugged = device;
      produce([plugged](IHardwareBus::PlugUnplug* s) { s->onPlug(plugged); },
              "CombinerBus::PlugUnplug::onPlug");
    }
  }
  // An empty successful result clears the error, so callers can read an empty list with an error
  // set as a failure.
  if (result.empty()) clear_error();
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::devices exit (success, returning %d devices)",
            static_cast<int>(result.size()));
  return result;
}

void CombinerBus::onPlug(std::shared_ptr<IHardwareDevice> piece) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onPlug enter (pid = 0x%x)", piece->pid());
  // A piece that cannot be opened is dropped here; it is neither announced nor merged.
  if (!piece->open()) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onPlug exit, ignoring device it could not open");
    return;
  }
  // A single complete piece is announced directly. Any other piece is merged by running devices()
  // again, which produces onPlug itself when a device becomes whole.
  if (piece->piece() == piece->pieces_needed()) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onPlug producing onPlug event");
    produce([piece](IHardwareBus::PlugUnplug* s) { s->onPlug(piece); },
            "CombinerBus::PlugUnplug::onPlug");
  } else if (devices().empty() && error_record().err != NoError) {
    if (auto manager = manager_.lock()) manager->report_unreported_error("CombinerBus::onPlug");
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onPlug exit");
}

void CombinerBus::onUnplug(std::shared_ptr<IHardwareDevice> piece) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onUnplug enter (pid = 0x%x)", piece->pid());
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onUnplug producing unPlug event for individual piece");
  // The piece's own unplug is passed on before the combined devices are updated.
  produce([piece](IHardwareBus::PlugUnplug* s) { s->onUnplug(piece); },
          "CombinerBus::PlugUnplug::onUnplug");
  std::lock_guard lock(mutex_);
  // Every combined device is asked to drop the piece, because remove_piece matches by the piece's
  // path, not by physical id. A device left with no pieces is erased from the set.
  for (auto it = combined_.begin(); it != combined_.end();) {
    std::shared_ptr<CombinerDevice> device = *it;
    const bool was_whole = device->whole();
    if (device->remove_piece(piece)) {
      DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onUnplug removing device");
      it = combined_.erase(it);
    } else {
      ++it;
    }
    // An unplug for the combined device is produced only when losing this piece ends its
    // wholeness, matching the single onPlug in devices(). The local shared pointer keeps the
    // device alive after the erase.
    if (was_whole && !device->whole()) {
      DEVIO_LOG(g_log, kLogInfo,
                "CombinerBus::onUnplug producing unPlug event for combined device");
      std::shared_ptr<IHardwareDevice> unplugged = device;
      produce([unplugged](IHardwareBus::PlugUnplug* s) { s->onUnplug(unplugged); },
              "CombinerBus::PlugUnplug::onUnplug");
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onUnplug exit");
}

void CombinerBus::onPowerChange(bool stand_by) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerBus::onPowerChange(standBy=%d)", stand_by ? 1 : 0);
  produce([stand_by](IHardwareBus::PlugUnplug* s) { s->onPowerChange(stand_by); },
          "CombinerBus::PlugUnplug::onPowerChange");
}

}  // namespace devio
