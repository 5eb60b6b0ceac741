/*
 * Runs one notification thread per bus that executes queued work items in order, and routes
 * device-notification requests and hot-plug events through that thread. lazyStart creates the
 * thread and waits until it reports started or failed. Requests made on other threads are queued
 * by send_request, which waits for them with a timeout. System and Bluetooth callbacks post device
 * changes onto the same queue, where processDeviceChange turns them into plug and unplug events
 * and forwards them to the Bluetooth and secondary busses. queue_mutex_ guards the queue, the quit
 * flag, the posted and done counters and request states. tracked_mutex_ guards the
 * notification-to-handle map. hotplug_gate_ lets HID callbacks find the bus only while it lives.
 */
#include "devio/os/win32_bus.h"

#include <system_error>

#include "devio/devio_exception.h"
#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/os/bluetooth_microsoft_bus.h"
#include "devio/os/gatt_bus.h"
#include "devio/os/hid_text.h"
#include "devio/os/win32_device.h"
#include "devio/os/win32_system.h"
#include "devio/os/win32_timeouts.h"

namespace devio {
namespace {

// Shared by every log line in this file.
LogContext g_log("Win32Bus");

// Exists only so a notification id can be printed with %p in the logs.
void* as_ptr(uint64_t notification) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(notification));
}

}  // namespace

// Only keeps a weak reference to the manager; no thread is started until lazyStart.
Win32Bus::Win32Bus(std::weak_ptr<IDeviceManager> manager) : manager_(std::move(manager)) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus constructor");
}

namespace {
// Set when the last owner lets go of a bus on that bus's own notification thread: the thread
// then leaves its loop without touching the object again.
thread_local const Win32Bus* t_destroyed_on_own_thread = nullptr;
}  // namespace

// Order matters. The gate is cleared first so system callbacks stop reaching this object. quit_ is
// then set so post refuses new work. The loop still drains work already queued, because it only
// breaks on an empty queue.
Win32Bus::~Win32Bus() {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::~Win32Bus enter");
  {
    // HID callbacks hold this mutex while they post, so once this block ends no callback is
    // halfway into post_device_change.
    std::lock_guard gate(hotplug_gate_->mutex);
    hotplug_gate_->bus = nullptr;
  }
  {
    std::lock_guard lock(queue_mutex_);
    quit_ = true;
  }
  queue_cv_.notify_all();
  if (thread_.joinable()) {
    // The last owner may let go on the notification thread itself: it cannot join itself,
    // and a joinable thread left behind would end the process. The thread leaves without
    // its usual clean-up, so the notifications are given back here, on that same thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::~Win32Bus on its own thread, detaching it");
      // With window_ false, post refuses work. The bus's notifications and tracked handles are
      // released here instead of at the end of window_thread, which will return early.
      window_ = false;
      release_notifications();
      // Read by window_thread and window_thread_static after the current work item, so they return
      // without touching the freed object.
      t_destroyed_on_own_thread = this;
      thread_.detach();
    } else {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::~Win32Bus joining thread");
      try {
        // join can throw std::system_error; a destructor must not let it escape.
        thread_.join();
      } catch (...) {
      }
      // If join threw, the thread is still joinable, and destroying a joinable std::thread would
      // call std::terminate.
      if (thread_.joinable()) thread_.detach();
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::~Win32Bus exit");
}

void Win32Bus::init() {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::init");
  // The Bluetooth transports borrow this bus's thread, gateway and notifications.
  bluetooth_busses_.push_back(std::make_shared<BluetoothMicrosoftBus>(weak_from_this()));
  secondary_busses_.push_back(std::make_shared<GattBus>(weak_from_this()));
}

// Returns a copy of the vector; the busses themselves are shared, not copied.
std::vector<std::shared_ptr<IBluetoothBus>> Win32Bus::bluetooth_busses() {
  return bluetooth_busses_;
}

std::vector<std::shared_ptr<IHardwareSecondaryBus>> Win32Bus::secondary_busses() {
  return secondary_busses_;
}

// lazyStart calls this on every fresh start attempt, so a retry after a failed start gets a new
// system object.
std::shared_ptr<IWin32System> Win32Bus::makeWin32System() {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::makeWin32System");
  return std::make_shared<Win32System>();
}

// thread_id_ is written by window_thread before it signals start. Until then it holds a default
// id, which no running thread has.
bool Win32Bus::on_notification_thread() const {
  return thread_id_.load() == std::this_thread::get_id();
}

// The manager may already be gone; the failure is then only logged.
void Win32Bus::report_to_manager(const char* where) {
  if (auto manager = manager_.lock()) {
    manager->report_unreported_error(where);
  } else {
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::window_thread could not lock manager");
  }
}

// ---- Start and the notification thread ----

bool Win32Bus::startFor(std::shared_ptr<IWin32System>& system) {
  // Turns lazyStart's exception into a stored error and false. On success the caller's pointer
  // receives the bus's system object.
  try {
    lazyStart(nullptr, &system);
    return true;
  } catch (const DevioException& e) {
    DEVIO_LOG(g_log, kLogWarning, "Win32Bus::lazyStart exception");
    e.store();
    return false;
  }
}

// start_mutex_ serialises concurrent starters. started_ is only set on success, so a failed start
// is retried by the next call. Calls after success only copy out window_ and system_.
void Win32Bus::lazyStart(bool* window, std::shared_ptr<IWin32System>* system) {
  std::lock_guard start(start_mutex_);
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::lazyStart enter");
  if (started_) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::lazyStart already started");
  } else {
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::lazyStart performing startup");
    // Assigning a new std::thread over a joinable one would terminate the process. The previous
    // failed thread has already signalled failure and ended, so this join returns promptly.
    if (thread_.joinable()) thread_.join();  // the thread of a start that failed
    system_ = makeWin32System();
    {
      std::lock_guard lock(window_mutex_);
      // Cleared so the wait below cannot see the previous attempt's result.
      window_started_ = false;
      window_failed_ = false;
    }
    {
      std::lock_guard lock(queue_mutex_);
      // The destructor is the only other writer of quit_; a fresh start must accept work again.
      quit_ = false;
    }
    try {
      // std::thread's constructor throws std::system_error when no thread can be created. Its code
      // is kept as the system value of the DevioException.
      thread_ = std::thread(&Win32Bus::window_thread_static, this);
    } catch (const std::system_error& e) {
      DEVIO_LOG(g_log, kLogWarning, "Win32Bus::lazyStart could not start thread: %s", e.what());
      throw DevioException(BusThreadFailed, "could not start notification thread",
                           static_cast<uint32_t>(e.code().value()));
    }
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::lazyStart waiting");
    bool failed;
    {
      // The thread's wrapper always ends the wait: started, or failed.
      std::unique_lock lock(window_mutex_);
      // The predicate covers both spurious wakeups and a thread that signalled before this wait
      // began.
      window_cv_.wait(lock, [&] { return window_started_ || window_failed_; });
      failed = !window_started_;
    }
    if (failed) {
      // The thread has already left window_thread; the join only reclaims it.
      thread_.join();
      DEVIO_LOG(g_log, kLogWarning, "Win32Bus::lazyStart notification thread failed to start");
      throw DevioException(BusThreadFailed, "could not create window");
    }
    started_ = true;
  }
  // window_ may already be false if the thread has stopped since it started.
  if (window) *window = window_;
  if (system) *system = system_;
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::lazyStart exit");
}

// Wraps window_thread so that any outcome ends lazyStart's wait. An exception before start is
// signalled becomes a start failure. An exception after start is recorded and reported to the
// manager.
void Win32Bus::window_thread_static(Win32Bus* bus) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::window_thread_static start");
  try {
    bus->window_thread();
    // The bus was destroyed on this thread during a work item, so none of the code below may touch
    // it.
    if (t_destroyed_on_own_thread == bus) return;
  } catch (const DevioException& e) {
    DEVIO_LOG(g_log, kLogWarning, "Win32Bus::window_thread_static exception");
    // Records the failure with the exception's text and system code before the manager is told.
    set_error(BusThreadFailed, e.str, e.sys);
    bus->report_to_manager("Win32Bus::window_thread_static");
  } catch (...) {
    DEVIO_LOG(g_log, kLogWarning, "Win32Bus::window_thread_static exception");
    set_error(BusThreadFailed, "notification thread failed");
    bus->report_to_manager("Win32Bus::window_thread_static");
  }
  // From here post refuses new work, so callers fail fast instead of waiting out a timeout.
  bus->window_ = false;
  {
    std::lock_guard lock(bus->window_mutex_);
    // Only a thread that never reported start counts as a failed start; one that started and later
    // threw just ends.
    if (!bus->window_started_) bus->window_failed_ = true;
  }
  bus->window_cv_.notify_all();
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::window_thread_static end");
}

// HID notification registration runs first and directly, since this is already the notification
// thread. If it fails, the error is reported but the thread still signals start, so the bus runs
// without HID hot-plug events.
void Win32Bus::window_thread() {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::window_thread start");
  // Set before any request runs, so requests issued from work on this thread run inline instead of
  // queueing and waiting on themselves.
  thread_id_ = std::this_thread::get_id();
  window_ended_ = false;
  // Set before start is signalled, so lazyStart's caller reads true.
  window_ = true;

  Request hid_class;
  hid_class.interface_class = InterfaceClass::Hid;
  // On success the id lands in interface_notifications_, so release_notifications removes this
  // registration at shutdown.
  register_interface_worker(hid_class);
  if (hid_class.interface_notification == 0) {
    set_error(hid_class.err, hid_class.str, hid_class.sys);
    report_to_manager("Win32Bus::window_thread");
  }

  {
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::window_thread_has_started");
    std::lock_guard lock(window_mutex_);
    window_started_ = true;
  }
  window_cv_.notify_all();

  // Waits for work or quit. On quit, remaining items still run, because the loop only breaks on an
  // empty queue.
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without queue_mutex_, because the work may post more work or take that mutex itself, as
    // send_request's work item does.
    work();
    work = nullptr;  // what the work held may be the bus's last owner
    // The work (or its destroyed captures) ended the bus on this thread; the destructor already
    // released everything.
    if (t_destroyed_on_own_thread == this) return;
    {
      std::lock_guard lock(queue_mutex_);
      // Counted after each item, whether it ran a request or was abandoned, so flush can compare
      // against posted_.
      ++done_;
    }
    // Wakes both flush and send_request, which share this condition variable.
    request_cv_.notify_all();
  }

  window_ = false;
  release_notifications();
  window_ended_ = true;
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::window_thread end");
}

// Ids are copied out first because unregister_interface_worker erases from
// interface_notifications_, which would invalidate a live iterator. tracked_ is copied under its
// lock because unregister_handle_worker takes tracked_mutex_ itself.
void Win32Bus::release_notifications() {
  std::vector<uint64_t> interfaces;
  for (const auto& [notification, subscription] : interface_notifications_) {
    interfaces.push_back(notification);
  }
  for (uint64_t notification : interfaces) {
    Request r;
    r.interface_notification = notification;
    unregister_interface_worker(r);
  }
  std::map<uint64_t, HidHandle> tracked;
  {
    std::lock_guard lock(tracked_mutex_);
    tracked = tracked_;
  }
  for (const auto& [notification, handle] : tracked) {
    Request r;
    r.is_handle = true;
    r.unregister = true;
    r.notification = notification;
    r.handle = handle;
    unregister_handle_worker(r);
  }
}

// Returns false without queueing while quitting or when the thread is not running. posted_ counts
// only accepted work.
bool Win32Bus::post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_mutex_);
    if (quit_ || !window_) return false;
    queue_.push_back(std::move(work));
    ++posted_;
  }
  queue_cv_.notify_all();
  return true;
}

// Snapshots posted_ and waits until that many items have finished or the thread stops. It returns
// false on timeout. Example: posted_ 5 and done_ 3 means waiting for two more items.
bool Win32Bus::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  const uint64_t target = posted_;
  return request_cv_.wait_for(lock, timeout, [&] { return done_ >= target || !window_; });
}

// ---- Requests marshalled to the notification thread ----

bool Win32Bus::send_request(const std::shared_ptr<Request>& request, const char* no_window_line,
                            const char* timeout_line) {
  // Only failed registrations record an error; failed unregistrations are silent.
  const bool registration = !request->unregister;
  // Queueing here would deadlock, since this thread would wait for itself to run the queue.
  if (on_notification_thread()) {
    // As a window procedure called by its own thread: no queue, no wait.
    run_request(*request);
    return true;
  }
  if (!window_) {
    if (registration) set_error(ShutDown, "no hwnd");
    DEVIO_LOG(g_log, kLogInfo, "%s", no_window_line);
    return false;
  }
  // The request is captured by shared_ptr, so it outlives a caller that timed out and returned.
  const bool posted = post([this, request] {
    {
      std::lock_guard lock(queue_mutex_);
      // State changes happen under the same mutex the waiter uses, so "abandon" and "start
      // running" cannot both win.
      if (request->state == Request::State::Abandoned) return;
      request->state = Request::State::Running;
    }
    run_request(*request);
    std::lock_guard lock(queue_mutex_);
    request->state = Request::State::Done;
  });
  if (!posted) {
    if (registration) set_error(ShutDown, "no hwnd");
    DEVIO_LOG(g_log, kLogInfo, "%s", no_window_line);
    return false;
  }
  // request_cv_ is notified after every work item, and the predicate filters for this request.
  std::unique_lock lock(queue_mutex_);
  const bool done = request_cv_.wait_for(lock, win32_notification_request_timeout(),
                                         [&] { return request->state == Request::State::Done; });
  if (!done) {
    // Pending means the thread has not reached the item; marking it Abandoned makes the queued
    // work return without running.
    if (request->state == Request::State::Pending) {
      // Never runs now, so nothing it would have done can surprise the caller later.
      request->state = Request::State::Abandoned;
      DEVIO_LOG(g_log, kLogInfo, "%s", timeout_line);
      if (registration) {
        set_error(request->is_handle ? SystemCallFailed : RegisterNotificationFailed,
                  "SendMessageTimeout", platform::hid::kErrorTimeout);
      }
      return false;
    }
    // Already running: the step itself is short, so its outcome is worth the wait.
    request_cv_.wait(lock, [&] { return request->state == Request::State::Done; });
  }
  return true;
}

// Dispatches on two flags into four workers. It runs only on the notification thread, either
// inline or from a queued item.
void Win32Bus::run_request(Request& request) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::WindowProc processing WM_USER, ishandle=%d, unregister=%d",
            request.is_handle ? 1 : 0, request.unregister ? 1 : 0);
  if (request.is_handle) {
    if (request.unregister) {
      unregister_handle_worker(request);
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::WindowProc wmuser unregistered notif %p handle %p",
                as_ptr(request.notification), static_cast<void*>(request.handle.get()));
    } else {
      register_handle_worker(request);
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::WindowProc wmuser registered notif %p handle %p",
                as_ptr(request.notification), static_cast<void*>(request.handle.get()));
    }
  } else if (request.unregister) {
    unregister_interface_worker(request);
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::WindowProc wmuser unregistered index %d", 0);
  } else {
    register_interface_worker(request);
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::WindowProc wmuser registered index %d", 0);
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::WindowProc done processing WM_USER");
}

// Moves the handle into the request; the worker then tracks it under a new id. Returns 0 when the
// thread is unavailable, the wait timed out, or the worker refused.
uint64_t Win32Bus::registerDeviceNotificationAndTakeOwnershipOfHandle(HidHandle handle) {
  DEVIO_LOG(g_log, kLogInfo, "registerDeviceNotificationAndTakeOwnershipOfHandle entry");
  auto request = std::make_shared<Request>();
  request->is_handle = true;
  request->handle = std::move(handle);
  const bool sent = send_request(
      request, "registerDeviceNotificationAndTakeOwnershipOfHandle no hwd",
      "Win32Bus::registerDeviceNotificationAndTakeOwnershipOfHandle SendMessageTimeout failed or "
      "timed out");
  // Sent but no id means the worker refused, for example a null handle; its error details are
  // recorded for the caller.
  if (sent && request->notification == 0) set_error(request->err, request->str, request->sys);
  DEVIO_LOG(g_log, kLogInfo,
            "registerDeviceNotificationAndTakeOwnershipOfHandle exit, handle=%p, notif=%p",
            static_cast<void*>(request->handle.get()), as_ptr(request->notification));
  return sent ? request->notification : 0;
}

// The worker closes the tracked handle and drops its entry. If the request could not run, the
// caller's own handle is closed instead.
void Win32Bus::unregisterDeviceNotificationAndCloseTrackedHandle(uint64_t notification,
                                                                 HidHandle handle) {
  DEVIO_LOG(g_log, kLogInfo, "unregisterDeviceNotificationAndCloseTrackedHandle entry");
  auto request = std::make_shared<Request>();
  request->is_handle = true;
  request->unregister = true;
  request->notification = notification;
  request->handle = std::move(handle);
  if (!send_request(request, "unregisterDeviceNotificationAndCloseTrackedHandle no hwnd",
                    "Win32Bus::unregisterDeviceNotificationAndCloseTrackedHandle "
                    "SendMessageTimeout failed or timed out")) {
    // The notification thread is gone or stuck: end the caller's handle here, so that it
    // is not left open.
    if (request->handle) request->handle->close();
  }
  DEVIO_LOG(g_log, kLogInfo, "unregisterDeviceNotificationAndCloseTrackedHandle exit");
}

// Returns the new id, or 0 on failure with an error recorded.
uint64_t Win32Bus::registerInterfaceNotification(InterfaceClass cls) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::registerInterfaceNotification entry");
  auto request = std::make_shared<Request>();
  request->interface_class = cls;
  const bool sent = send_request(
      request, "registerInterfaceNotification no hwnd",
      "Win32Bus::registerInterfaceNotification SendMessageTimeout failed or timed out");
  if (sent && request->interface_notification == 0) {
    set_error(request->err, request->str, request->sys);
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::registerInterfaceNotification exit, index=%d", 0);
  return sent ? request->interface_notification : 0;
}

// Failures are only logged; nothing is recorded for the caller.
void Win32Bus::unregisterInterfaceNotification(uint64_t notification) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::unregisterInterfaceNotification entry");
  auto request = std::make_shared<Request>();
  request->unregister = true;
  request->interface_notification = notification;
  send_request(request, "Win32Bus::unregisterInterfaceNotification no hwnd",
               "Win32Bus::unregisterInterfaceNotification SendMessageTimeout failed or timed out");
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::unregisterInterfaceNotification exit");
}

// A null handle is refused with an invalid-handle error. Otherwise the next id is allocated from
// the counter also used by interface notifications, and the handle is stored under it.
void Win32Bus::register_handle_worker(Request& request) {
  DEVIO_LOG(g_log, kLogInfo,
            "registerDeviceNotificationAndTakeOwnershipOfHandle_worker entry, handle=%p",
            static_cast<void*>(request.handle.get()));
  if (!request.handle) {
    DEVIO_LOG(g_log, kLogError,
              "registerDeviceNotificationAndTakeOwnershipOfHandle_worker: "
              "RegisterDeviceNotification failed, err=%d",
              static_cast<int>(platform::hid::kErrorInvalidHandle));
    request.err = SystemCallFailed;
    request.sys = platform::hid::kErrorInvalidHandle;
    request.str = "RegisterDeviceNotification";
    return;
  }
  const uint64_t notification = next_notification_++;
  {
    std::lock_guard lock(tracked_mutex_);
    DEVIO_LOG(g_log, kLogInfo,
              "registerDeviceNotificationAndTakeOwnershipOfHandle_worker: new notif %p to track "
              "handle %p",
              as_ptr(notification), static_cast<void*>(request.handle.get()));
    // The map holds its own reference, so the handle stays alive while tracked, whatever the
    // caller does with its copy.
    tracked_[notification] = request.handle;
  }
  request.notification = notification;
  DEVIO_LOG(g_log, kLogInfo,
            "registerDeviceNotificationAndTakeOwnershipOfHandle_worker exit, handle=%p, notif=%p",
            static_cast<void*>(request.handle.get()), as_ptr(notification));
}

// Cases: a zero id or null handle only logs and keeps any entry. An unknown id only logs. An entry
// already marked closed is erased without a second close. Otherwise the tracked handle is closed
// and erased.
void Win32Bus::unregister_handle_worker(Request& request) {
  DEVIO_LOG(g_log, kLogInfo,
            "unregisterDeviceNotificationAndCloseTrackedHandle_worker entry, hNotification=%p, "
            "handle=%p",
            as_ptr(request.notification), static_cast<void*>(request.handle.get()));
  HidHandle to_close;
  {
    std::lock_guard lock(tracked_mutex_);
    auto it = tracked_.find(request.notification);
    // The lookup happens before this check, but its result is only used in the branches below.
    if (request.notification == 0 || !request.handle) {
      DEVIO_LOG(g_log, kLogError,
                "unregisterDeviceNotificationAndCloseTrackedHandle_worker: NULL value "
                "(hNotification=%p, handle=%p)",
                as_ptr(request.notification), static_cast<void*>(request.handle.get()));
    } else if (it == tracked_.end()) {
      DEVIO_LOG(g_log, kLogError,
                "unregisterDeviceNotificationAndCloseTrackedHandle_worker hNotification not "
                "tracked");
    } else {
      if (!it->second) {
        DEVIO_LOG(g_log, kLogInfo,
                  "unregisterDeviceNotificationAndCloseTrackedHandle_worker handle %08x already "
                  "closed",
                  0u);
      } else {
        if (it->second != request.handle) {
          // Only the handle the bus owns is ended; the caller's may be in use elsewhere.
          DEVIO_LOG(g_log, kLogError,
                    "unregisterDeviceNotificationAndCloseTrackedHandle_worker mismatch "
                    "(tracked=%p, actual=%p)",
                    static_cast<void*>(it->second.get()), static_cast<void*>(request.handle.get()));
        }
        // The tracked handle is closed even on a mismatch, not the caller's.
        to_close = it->second;
      }
      tracked_.erase(it);
    }
  }
  // Closing happens outside tracked_mutex_, so a slow close does not block other readers of the
  // map.
  if (to_close) {
    to_close->close();
    DEVIO_LOG(g_log, kLogInfo, "closed handle %p", static_cast<void*>(to_close.get()));
  }
  DEVIO_LOG(g_log, kLogInfo, "unregisterDeviceNotificationAndCloseTrackedHandle_worker exit");
}

// For HID, registers a system hot-plug callback and allocates an id only on success. Other classes
// get an id first, because register_bluetooth_worker's callback needs it. That id is skipped if
// Bluetooth registration fails.
void Win32Bus::register_interface_worker(Request& request) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::registerInterfaceNotification_worker entry");
  uint64_t subscription = 0;
  if (request.interface_class == InterfaceClass::Hid) {
    uint32_t err = 0;
    try {
      {
        // Pointed at this bus before registering, so the earliest events can already reach it. The
        // destructor sets it back to null.
        std::lock_guard gate(hotplug_gate_->mutex);
        hotplug_gate_->bus = this;
      }
      err = system_->RegisterDeviceNotificationW(
          [gate = hotplug_gate_](const platform::hid::HotplugEvent& e) {
            DeviceBroadcast header;
            header.type = DeviceBroadcast::Type::DeviceInterface;
            header.interface_class = InterfaceClass::Hid;
            header.path = e.path;
            // The lock is held through the post, so the destructor's gate block waits for a post
            // already underway.
            std::lock_guard lock(gate->mutex);
            if (!gate->bus) return;
            gate->bus->post_device_change(e.kind == platform::hid::HotplugEvent::Kind::Arrival
                                              ? kDbtDeviceArrival
                                              : kDbtDeviceRemoveComplete,
                                          std::move(header));
          },
          subscription);
    } catch (const DevioException& e) {
      // No HID backend: reported like a missing system library.
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Bus::registerInterfaceNotification RegisterDeviceNotification_worker "
                "failed, syserr=%d",
                static_cast<int>(e.sys));
      request.err = e.err;
      request.sys = e.sys;
      request.str = e.str;
      return;
    }
    if (err != 0) {
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Bus::registerInterfaceNotification RegisterDeviceNotification_worker "
                "failed, syserr=%d",
                static_cast<int>(err));
      request.err = RegisterNotificationFailed;
      request.sys = err;
      request.str = "RegisterDeviceNotification";
      return;
    }
  }
  const uint64_t notification = next_notification_++;
  if (request.interface_class != InterfaceClass::Hid) {
    if (!register_bluetooth_worker(request, notification, subscription)) return;
    bluetooth_notifications_.insert(notification);
  }
  // subscription stays 0 unless the system call filled it; unregister_interface_worker skips a
  // zero HID subscription.
  interface_notifications_[notification] = subscription;
  request.interface_notification = notification;
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::registerInterfaceNotification_worker exit, index = %d", 0);
}

// The callback keeps only events matching the class. A radio class gets radio arrivals and
// removals as interface broadcasts, and device changes and removals as handle broadcasts with
// kDbtCustomEvent carrying the event. The other class gets GATT arrivals and removals. Everything
// else is dropped.
bool Win32Bus::register_bluetooth_worker(Request& request, uint64_t notification,
                                         uint64_t& subscription) {
  const bool radios = request.interface_class == InterfaceClass::BluetoothRadio;
  // Only what the class is about, posted as the platform posts its device changes.
  auto callback = [this, radios, notification](const platform::bluetooth::Event& e) {
    using Type = platform::bluetooth::Event::Type;
    DeviceBroadcast header;
    header.type = DeviceBroadcast::Type::DeviceInterface;
    header.interface_class = radios ? InterfaceClass::BluetoothRadio : InterfaceClass::QrpGatt;
    unsigned long code = 0;
    if (radios && (e.type == Type::RadioArrival || e.type == Type::RadioRemoval)) {
      header.path = e.radio;
      code = e.type == Type::RadioArrival ? kDbtDeviceArrival : kDbtDeviceRemoveComplete;
    } else if (radios && (e.type == Type::DeviceChanged || e.type == Type::DeviceRemoved)) {
      header.type = DeviceBroadcast::Type::Handle;
      header.notification = notification;
      header.path = e.radio;
      // The event is copied so it outlives the callback and travels with the posted header.
      header.bluetooth = std::make_shared<const platform::bluetooth::Event>(e);
      code = kDbtCustomEvent;
    } else if (!radios && (e.type == Type::GattArrival || e.type == Type::GattRemoval)) {
      header.path = e.path;
      code = e.type == Type::GattArrival ? kDbtDeviceArrival : kDbtDeviceRemoveComplete;
    } else {
      return;
    }
    post_device_change(code, std::move(header));
  };
  uint32_t err = 0;
  try {
    err = system_->BluetoothRegisterNotification(std::move(callback), subscription);
  } catch (const DevioException& e) {
    // No Bluetooth stack: reported like a missing system library.
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Bus::registerInterfaceNotification RegisterDeviceNotification_worker "
              "failed, syserr=%d",
              static_cast<int>(e.sys));
    request.err = e.err;
    request.sys = e.sys;
    request.str = e.str;
    return false;
  }
  if (err != 0) {
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Bus::registerInterfaceNotification RegisterDeviceNotification_worker "
              "failed, syserr=%d",
              static_cast<int>(err));
    request.err = RegisterNotificationFailed;
    request.sys = err;
    request.str = "RegisterDeviceNotification";
    return false;
  }
  return true;
}

// An unknown id is ignored. Membership in bluetooth_notifications_ decides which system call ends
// the subscription, and erasing from that set checks membership at the same time.
void Win32Bus::unregister_interface_worker(Request& request) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::unregisterInterfaceNotification_worker entry");
  auto it = interface_notifications_.find(request.interface_notification);
  if (it != interface_notifications_.end()) {
    if (bluetooth_notifications_.erase(it->first) != 0) {
      system_->BluetoothUnregisterNotification(it->second);
    } else if (it->second != 0) {
      system_->UnregisterDeviceNotification(it->second);
    }
    interface_notifications_.erase(it);
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::unregisterInterfaceNotification_worker exit");
}

// Unlike unregister_handle_worker, it keeps the entry with a null handle.
// verifyDeviceNotificationHandleOpen then reports it closed, and a later unregister sees it as
// already closed.
void Win32Bus::closeTrackedHandle(uint64_t notification, const HidHandle& handle) {
  DEVIO_LOG(g_log, kLogInfo, "closeTrackedHandle entry, hNotification=%p, handle=%p",
            as_ptr(notification), static_cast<void*>(handle.get()));
  HidHandle to_close;
  {
    std::lock_guard lock(tracked_mutex_);
    auto it = tracked_.find(notification);
    if (notification == 0 || !handle) {
      DEVIO_LOG(g_log, kLogError, "closeTrackedHandle: NULL value (hNotification=%px, handle=%p)",
                as_ptr(notification), static_cast<void*>(handle.get()));
    } else if (it == tracked_.end()) {
      DEVIO_LOG(g_log, kLogWarning, "closeTrackedHandle hNotification not tracked");
    } else if (!it->second) {
      DEVIO_LOG(g_log, kLogInfo, "handle %p already closed", static_cast<void*>(handle.get()));
    } else {
      if (it->second != handle) {
        DEVIO_LOG(g_log, kLogError, "closeTrackedHandle mismatch (tracked=%p, actual=%p)",
                  static_cast<void*>(it->second.get()), static_cast<void*>(handle.get()));
      }
      to_close = std::move(it->second);  // the entry stays, marked closed
    }
  }
  if (to_close) {
    // Ends the device's reads and writes; the device's read thread may still be polling
    // it, and keeps the object alive until it lets go.
    to_close->close();
    DEVIO_LOG(g_log, kLogInfo, "closed handle %p", static_cast<void*>(to_close.get()));
  }
  DEVIO_LOG(g_log, kLogInfo, "closeTrackedHandle exit");
}

// Open only when the entry exists and still holds this exact handle. After closeTrackedHandle the
// entry is null, so the answer is false.
bool Win32Bus::verifyDeviceNotificationHandleOpen(uint64_t notification, const HidHandle& handle) {
  DEVIO_LOG(g_log, kLogInfo,
            "verifyDeviceNotificationHandleOpen entry, hNotification=%p, handle=%p",
            as_ptr(notification), static_cast<void*>(handle.get()));
  bool open = false;
  {
    std::lock_guard lock(tracked_mutex_);
    auto it = tracked_.find(notification);
    open = handle && it != tracked_.end() && it->second == handle;
    if (open) {
      DEVIO_LOG(g_log, kLogInfo, "handle %p still open", static_cast<void*>(handle.get()));
    } else {
      DEVIO_LOG(g_log, kLogInfo, "handle %p is closed (now %p)", static_cast<void*>(handle.get()),
                it != tracked_.end() ? static_cast<void*>(it->second.get()) : nullptr);
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "verifyDeviceNotificationHandleOpen exit, returning %d", open ? 1 : 0);
  return open;
}

// Entries closed by closeTrackedHandle but not yet unregistered have a null handle and are not
// counted.
size_t Win32Bus::tracked_handles() const {
  std::lock_guard lock(tracked_mutex_);
  size_t n = 0;
  for (const auto& [notification, handle] : tracked_) n += handle ? 1 : 0;
  return n;
}

// ---- Device changes ----

void Win32Bus::post_device_change(unsigned long code, DeviceBroadcast header) {
  // post's result is ignored, so events are dropped while the thread is not running. Exceptions
  // are swallowed so that one event cannot end the notification thread.
  post([this, code, header = std::move(header)] {
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus WM_DEVICECHANGE enter");
    try {
      processDeviceChange(code, &header);
    } catch (...) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus WM_DEVICECHANGE exception");
    }
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus WM_DEVICECHANGE exit");
  });
}

// Every power event is queued, but the work item acts only on automatic resume.
void Win32Bus::post_power_broadcast(unsigned event) {
  post([this, event] {
    if (event != kPbtApmResumeAutomatic) return;
    const auto self = weak_from_this().lock();  // as in processDeviceChange
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus WM_POWERBROADCAST - PBT_APMRESUMEAUTOMATIC");
    produce([](PlugUnplug* s) { s->onPowerChange(false); }, "Win32Bus::PlugUnplug::onPowerChange");
  });
}

// Matches open tracked handles by case-insensitive path and copies them under the lock, then posts
// outside it. Each one becomes a handle query-remove, which processDeviceChange treats as a
// removal that closes the handle.
void Win32Bus::query_remove(const std::string& path) {
  std::vector<DeviceBroadcast> broadcasts;
  {
    std::lock_guard lock(tracked_mutex_);
    for (const auto& [notification, handle] : tracked_) {
      if (!handle || ascii_lower(handle->path()) != ascii_lower(path)) continue;
      DeviceBroadcast b;
      b.type = DeviceBroadcast::Type::Handle;
      b.notification = notification;
      b.handle = handle;
      broadcasts.push_back(std::move(b));
    }
  }
  for (auto& b : broadcasts) post_device_change(kDbtDeviceQueryRemove, std::move(b));
}

// kDbtDeviceQueryRemoveFailed counts as an arrival, and query-remove, remove-pending and
// remove-complete count as removals. Any other code, such as kDbtCustomEvent, is only forwarded to
// the Bluetooth and secondary busses.
void Win32Bus::processDeviceChange(unsigned long code, const DeviceBroadcast* header) {
  // A subscriber may let go of the bus's last owner inside one of the events below: the bus
  // then ends when this function returns, not while it still reads its members.
  const auto self = weak_from_this().lock();
  switch (code) {
    case kDbtDeviceArrival:
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange DBT_DEVICEARRIVAL");
      break;
    case kDbtDeviceQueryRemove:
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange DBT_DEVICEQUERYREMOVE");
      break;
    case kDbtDeviceQueryRemoveFailed:
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange DBT_DEVICEQUERYREMOVEFAILED");
      break;
    case kDbtDeviceRemovePending:
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange DBT_DEVICEREMOVEPENDING");
      break;
    case kDbtDeviceRemoveComplete:
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange DBT_DEVICEREMOVECOMPLETE");
      break;
    default:
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange DBT=%d", static_cast<int>(code));
  }
  const bool arrival = code == kDbtDeviceArrival || code == kDbtDeviceQueryRemoveFailed;
  const bool removal = code == kDbtDeviceQueryRemove || code == kDbtDeviceRemovePending ||
                       code == kDbtDeviceRemoveComplete;
  if (header && arrival) {
    if (header->type == DeviceBroadcast::Type::DeviceInterface) {
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Bus::processDeviceChange arrive type=DBT_DEVTYP_DEVICEINTERFACE");
      // self is null once the bus has no owner; no device is made then, since Win32Device needs
      // one.
      if (header->interface_class == InterfaceClass::Hid && self) {
        // The path is lowercased, as enumerate_interfaces does, so the same device gets the same
        // path both ways.
        auto device = std::make_shared<Win32Device>(self, system_, ascii_lower(header->path));
        DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange arrive producing onPlug event");
        produce([device](PlugUnplug* s) { s->onPlug(device); }, "Win32Bus::PlugUnplug::onPlug");
      }
    } else {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange arrive type=%d",
                static_cast<int>(header->type));
    }
  } else if (header && removal) {
    if (header->type == DeviceBroadcast::Type::Handle) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange remove type=DBT_DEVTYP_HANDLE");
      closeTrackedHandle(header->notification, header->handle);
    } else if (header->type == DeviceBroadcast::Type::DeviceInterface) {
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Bus::processDeviceChange remove type=DBT_DEVTYP_DEVICEINTERFACE");
      if (header->interface_class == InterfaceClass::Hid && self) {
        auto device = std::make_shared<Win32Device>(self, system_, ascii_lower(header->path));
        DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange remove producing onUnplug event");
        produce([device](PlugUnplug* s) { s->onUnplug(device); }, "Win32Bus::PlugUnplug::onUnplug");
      }
    } else {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::processDeviceChange remove type=%d",
                static_cast<int>(header->type));
    }
  }
  // One try covers both loops, so an exception from a Bluetooth bus also skips the secondary
  // busses.
  try {
    for (auto& bus : bluetooth_busses_) bus->processDeviceChange(code, header);
    for (auto& bus : secondary_busses_) bus->processDeviceChange(code, header);
  } catch (...) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus WM_DEVICECHANGE secondary_busses exception");
  }
}

// ---- Enumeration and presence ----

std::vector<std::shared_ptr<IHardwareDevice>> Win32Bus::enumerate_interfaces() {
  // Throws on a failed system enumeration. Each interface is opened and closed at once as a probe,
  // and ones that cannot be opened are left out.
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::EnumerateInterfaces enter");
  std::vector<platform::hid::CollectionInfo> interfaces;
  if (uint32_t err = system_->enumerate_interfaces(interfaces)) {
    DEVIO_LOG(g_log, kLogWarning, "Win32Bus::_SetupDiGetClassDevs failed, err=%d",
              static_cast<int>(err));
    throw DevioException(PlatformCallFailed, "SetupDiGetClassDevs failed", err);
  }
  auto self = weak_from_this().lock();
  std::vector<std::shared_ptr<IHardwareDevice>> result;
  for (const auto& info : interfaces) {
    auto device = std::make_shared<Win32Device>(self, system_, ascii_lower(info.path));
    if (device->open()) {
      device->close();
      result.push_back(device);
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::EnumerateInterfaces adding device to list");
    } else {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::EnumerateInterfaces ignoring device it could not open");
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::EnumerateInterfaces exit");
  return result;
}

// Starts the bus first. An empty result clears any recorded error, so an empty list alone does not
// read as a failure. On exception the error is stored and an empty list is returned.
std::vector<std::shared_ptr<IHardwareDevice>> Win32Bus::devices() {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::devices enter");
  try {
    lazyStart();
    auto result = enumerate_interfaces();
    if (result.empty()) clear_error();
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::devices exit, returning %d devices",
              static_cast<int>(result.size()));
    return result;
  } catch (const DevioException& e) {
    e.store();
    DEVIO_LOG(g_log, kLogInfo, "Win32Bus::devices exception");
    return {};
  }
}

// Enumerates every device each call. The paths it compares against are lowercased by
// enumerate_interfaces, and the comparison is exact.
bool Win32Bus::verify_device_exists(const std::string& path) {
  for (const auto& device : devices()) {
    if (device->path() == path) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Bus::verify_device_exists - device is present: %s",
                path.c_str());
      return true;
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::verify_device_exists - device was lost: %s", path.c_str());
  // A device absent from a fresh enumeration is treated as unplugged.
  read_failed_with_disconnect_error(path);
  return false;
}

// The capture is a raw this, so the bus's ownership is checked inside the work item before a
// device is made.
void Win32Bus::read_failed_with_disconnect_error(const std::string& path) {
  // Removals are told from the bus's own thread, as every other hot-plug event.
  post([this, path] {
    auto self = weak_from_this().lock();
    if (!self) return;
    auto device = std::make_shared<Win32Device>(self, system_, path);
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Bus::read_failed_with_disconnect_error producing onUnPlug event");
    produce([device](PlugUnplug* s) { s->onUnplug(device); }, "Win32Bus::PlugUnplug::onUnplug");
  });
}

// Subscribing starts the bus. On failure the error is stored and false is returned.
bool Win32Bus::on_subscribe(PlugUnplug*) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::on_subscribe enter");
  try {
    lazyStart();
  } catch (const DevioException& e) {
    e.store();
    DEVIO_LOG(g_log, kLogWarning, "Win32Bus::on_subscribe exception");
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Bus::on_subscribe exit");
  return true;
}

}  // namespace devio
