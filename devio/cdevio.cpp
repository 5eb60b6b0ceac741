/*
 * A process-wide facade that builds one DeviceManager on first use and forwards each call to it,
 * with the manager held in a shared pointer guarded by mutex_. Calls that need a manager go
 * through getimpl(), which creates one from the bus factory and points it at the user's data
 * folder unless shutdown() has been called. Clean-up and event calls go through existing() instead
 * and do nothing when no manager is there. shutdown() is expected before the process exits, since
 * the destructor runs during static teardown, and reset_for_testing() allows a fresh manager
 * afterwards.
 */
#include "devio/cdevio.h"

#include <cstdio>
#include <cstdlib>

#include "devio/devio_log.h"
#include "devio/error_record.h"
#include "devio/runloop.h"
#include "platform/fs.h"

namespace devio {
// The facade logs under the library's own tag, "Devio" (devio_log()).

CDevio& cdevio() {
  // A function-local static: it is built on the first call and destroyed during exit(), after
  // main() has returned.
  static CDevio instance;
  return instance;
}

CDevio::~CDevio() {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::~CDevio");
  bool orderly;
  {
    std::lock_guard lock(mutex_);
    // Orderly means shutdown() ran or no manager was ever made; otherwise the manager and its
    // threads are still live at this point.
    orderly = shutdown_called_ || !impl_;
  }
  if (!orderly) {
    DEVIO_LOG(devio_log(), kLogWarning,
              "CDevio::~CDevio calling exit() to avoid deadlock - you should have called "
              "cdevio.shutdown() at the end of main()");
    // This runs inside exit() already, where calling exit() again is undefined: flush what
    // the logs and the standard streams hold, then end at once without running the
    // manager's destructor on threads that may be gone.
    std::fflush(nullptr);
    // _Exit skips the remaining atexit handlers and static destructors, and the process reports
    // status 0 whatever main() returned.
    std::_Exit(0);
  }
  std::shared_ptr<DeviceManager> manager;
  {
    std::lock_guard lock(mutex_);
    // The manager is taken out under the lock but released after it, so the manager's destructor
    // never runs while mutex_ is held.
    manager.swap(impl_);
  }
  manager.reset();
}

std::shared_ptr<DeviceManager> CDevio::getimpl() {
  std::lock_guard lock(mutex_);
  // Once shut down, no new manager is made until reset_for_testing() clears shut_down_; callers
  // get nullptr and the ShutDown error instead.
  if (shut_down_) {
    DEVIO_LOG(devio_log(), kLogWarning, "CDevio::getimpl retuning nullptr due to shutdown");
    set_error(ShutDown);
    return nullptr;
  }
  if (!impl_) {
    DEVIO_LOG(devio_log(), kLogInfo, "CDevio::getimpl creating cdevio DeviceManager");
    // bus_factory_ is read only here, so set_bus_factory_for_testing() affects only a manager
    // created after it.
    impl_ = DeviceManager::create(bus_factory_);
    // Devices keep their feature cache files in the user's data folder.
    if (auto folder = platform::fs::userDataDir())
      impl_->persistent_data_directory(*folder + "/devio/");
  }
  return impl_;
}

std::shared_ptr<DeviceManager> CDevio::existing() const {
  // Unlike getimpl(), this never creates a manager and sets no error; it returns null before first
  // use and after shutdown().
  std::lock_guard lock(mutex_);
  return impl_;
}

std::vector<std::shared_ptr<IDevice>> CDevio::devices() {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::devices");
  auto m = getimpl();
  return m ? m->devices() : std::vector<std::shared_ptr<IDevice>>{};
}

std::vector<std::shared_ptr<IDevice>> CDevio::devices_on_bus(std::shared_ptr<IHardwareBus> bus) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::devices_on_bus");
  auto m = getimpl();
  return m ? m->devices_on_bus(std::move(bus)) : std::vector<std::shared_ptr<IDevice>>{};
}

void CDevio::swid(unsigned id) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::swid");
  if (auto m = getimpl()) m->swid(id);
}

unsigned CDevio::swid() {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::swid");
  auto m = getimpl();
  // With no manager, the getter reports 15 instead of a stored id.
  return m ? m->swid() : 15;
}

bool CDevio::is_active() {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::is_active");
  auto m = getimpl();
  return m ? m->is_active() : false;
}

void CDevio::set_active(bool active) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::set_active %s", active ? "true" : "false");
  if (auto m = getimpl()) m->set_active(active);
}

void CDevio::report_unreported_error(const char* where) {
  // This and the event, runloop and unsubscribe calls below use existing(), so before first use or
  // after shutdown() they only log instead of creating a manager.
  if (auto m = existing()) {
    DEVIO_LOG(devio_log(), kLogInfo, "CDevio::report_unreported_error");
    m->report_unreported_error(where);
  } else {
    DEVIO_LOG(devio_log(), kLogInfo, "skipping CDevio::report_unreported_error");
  }
}

void CDevio::enqueue_event_for_runloop(std::function<void()> call, const void* key,
                                       const void* key2, std::string name) {
  if (auto m = existing()) {
    m->enqueue_event_for_runloop(std::move(call), key, key2, std::move(name));
  } else {
    DEVIO_LOG(devio_log(), kLogInfo, "skipping CDevio::enqueue_event_for_runloop");
  }
}

void CDevio::call_event_from_runloop() {
  if (auto m = existing()) m->call_event_from_runloop();
}

void CDevio::remove_runloop_events(const void* key, const void* key2) {
  if (auto m = existing()) {
    DEVIO_LOG(devio_log(), kLogInfo, "CDevio::remove_runloop_events start");
    m->remove_runloop_events(key, key2);
    DEVIO_LOG(devio_log(), kLogInfo, "CDevio::remove_runloop_events end");
  } else {
    DEVIO_LOG(devio_log(), kLogInfo, "skipping CDevio::remove_runloop_events");
  }
}

void CDevio::persistent_data_directory(std::string directory) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::persistent_data_directory");
  if (auto m = getimpl()) m->persistent_data_directory(std::move(directory));
}

bool CDevio::config_default(unsigned item, bool* value) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::config_default %d", static_cast<int>(item));
  auto m = getimpl();
  return m ? m->config_default(item, value) : false;
}

bool CDevio::config_get(unsigned item, bool* value) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::config_get %d", static_cast<int>(item));
  auto m = getimpl();
  return m ? m->config_get(item, value) : false;
}

bool CDevio::config_set(unsigned item, bool value) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::config_set %d = %d", static_cast<int>(item),
            value ? 1 : 0);
  auto m = getimpl();
  return m ? m->config_set(item, value) : false;
}

bool CDevio::connectToHardwareBusses() {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::connectToHardwareBusses");
  auto m = getimpl();
  return m ? m->connectToHardwareBusses() : false;
}

std::shared_ptr<IDevice> CDevio::makeDevice(std::shared_ptr<IHardwareDevice> hwdev) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::makeDevice");
  auto m = getimpl();
  return m ? m->makeDevice(std::move(hwdev)) : nullptr;
}

bool CDevio::manual_subscribe(IDeviceManager::ArrivalRemoval* handler, int delivery) {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::manual_subscribe");
  auto m = getimpl();
  if (!m) return false;
  // Names the Producer base explicitly, so the ArrivalRemoval subscription is the one chosen.
  return m->Producer<IDeviceManager::ArrivalRemoval>::subscribe(handler, delivery);
}

void CDevio::manual_unsubscribe(IDeviceManager::ArrivalRemoval* handler) {
  if (auto m = existing()) {
    DEVIO_LOG(devio_log(), kLogInfo, "CDevio::manual_unsubscribe");
    m->Producer<IDeviceManager::ArrivalRemoval>::unsubscribe(handler);
  } else {
    DEVIO_LOG(devio_log(), kLogInfo, "skipping CDevio::manual_unsubscribe");
  }
}

std::shared_ptr<DeviceManager> CDevio::shared_ptr() {
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::shared_ptr<>");
  return getimpl();
}

void CDevio::shutdown() {
  std::shared_ptr<DeviceManager> manager;
  {
    std::lock_guard lock(mutex_);
    // shut_down_ blocks new managers; shutdown_called_ tells the destructor that the exit is
    // orderly.
    shut_down_ = true;
    shutdown_called_ = true;
    manager.swap(impl_);
  }
  DEVIO_LOG(devio_log(), kLogInfo, "CDevio::shutdown");
  if (!manager) return;
  // Runs outside mutex_, so other facade calls are not held up while the manager shuts down.
  manager->shutdown();
  // The installed queue holds the manager too; take it down unless a newer one is there.
  if (runloop().get() == static_cast<IRunLoop*>(manager.get())) set_runloop(nullptr);
}

bool CDevio::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void CDevio::set_bus_factory_for_testing(DeviceManager::BusFactory factory) {
  std::lock_guard lock(mutex_);
  bus_factory_ = std::move(factory);
}

void CDevio::reset_for_testing() {
  // The current manager is taken down first; clearing both flags afterwards lets the next
  // getimpl() build a fresh one.
  shutdown();
  std::lock_guard lock(mutex_);
  shut_down_ = false;
  shutdown_called_ = false;
}

}  // namespace devio
