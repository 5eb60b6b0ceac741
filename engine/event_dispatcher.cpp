/*
 * Passes each engine event to the host's callback, logging it first. Send queues the event under
 * the mutex, and a thread that finds nobody delivering becomes the deliverer: it drains the queue,
 * releasing the mutex around each call, so events keep their order and no lock is held while the
 * host runs. A thread-local depth marks threads inside the callback. ClearCallback drops the queue
 * and waits for a deliverer on another thread.
 */
#include "engine/event_dispatcher.h"

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/text.h"

namespace engine {

namespace {

// The status indexes the table: 2 gives "DFU Mode", and 5 or more gives "Unknown".
const char* WirelessStatusText(uint32_t status) {
  static constexpr const char* kTexts[] = {"Active", "Link Loss", "DFU Mode", "Idle", "Scanning"};
  return status < std::size(kTexts) ? kTexts[status] : "Unknown";
}

// How deep the calling thread is in the host's callback (0: not in it).
thread_local int tlsCallbackDepth = 0;

}  // namespace

bool EventDispatcher::InCallback() {
  return tlsCallbackDepth > 0;
}

void EventDispatcher::SetCallback(ROVA_EVENT_CALLBACK callback, void* context) {
  std::lock_guard lock(mutex_);
  callback_ = callback;
  context_ = context;
}

void EventDispatcher::ClearCallback() {
  std::unique_lock lock(mutex_);
  callback_ = nullptr;
  context_ = nullptr;
  queue_.clear();
  // The callback running on another thread ends first; one running on this thread (the host
  // clearing from its own callback) cannot be waited for.
  if (deliverer_ != std::this_thread::get_id()) idle_.wait(lock, [this] { return !delivering_; });
}

void EventDispatcher::Send(ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param) {
  {
    // Checked before logging, so an event sent without a callback is neither logged nor queued.
    std::lock_guard lock(mutex_);
    if (callback_ == nullptr) return;
  }
  LogEvent(handle, event, param);
  std::unique_lock lock(mutex_);
  // Checked again because ClearCallback may have run while the event was being logged.
  if (callback_ == nullptr) return;
  queue_.push_back({handle, event, param});
  // A thread sending from inside its own callback also lands here, since delivering_ is still set:
  // the outer loop hands the event over once that callback returns.
  if (delivering_) return;  // the delivering thread hands it over next
  delivering_ = true;
  deliverer_ = std::this_thread::get_id();
  // Stops early when ClearCallback runs during a call, and that call has already emptied the
  // queue.
  while (!queue_.empty() && callback_ != nullptr) {
    const Pending next = queue_.front();
    queue_.pop_front();
    // Callback and context are copied under the lock so the call after unlocking uses a matching
    // pair.
    const ROVA_EVENT_CALLBACK callback = callback_;
    void* const context = context_;
    lock.unlock();
    ++tlsCallbackDepth;
    callback(context, next.handle, next.event, next.param);
    --tlsCallbackDepth;
    lock.lock();
  }
  delivering_ = false;
  deliverer_ = std::thread::id();
  // Wakes a ClearCallback waiting for delivery to end.
  idle_.notify_all();
}

void EventDispatcher::LogEvent(ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param) {
  switch (event) {
    case ROVA_EVT_DEVICE_ARRIVAL: {
      ROVA_DEVICE_INFO device{}, parent{};
      if (!engine_.Devices().GetDeviceInfo(handle, device)) {
        Log(kLogEvent, "Failed to get device info (hDev:0x%X).", handle);
      } else if (device.DevType != ROVA_DEVTYPE_RECEIVER &&
                 device.DevType != ROVA_DEVTYPE_BOOTLOADER &&
                 !engine_.Devices().GetDeviceInfo(device.Parent, parent)) {
        Log(kLogEvent, "Failed to get parent info (hRcv:0x%X).", device.Parent);
      }
      Log(kLogEvent, "ARRIVAL : %s(0x%X-%s) - Receiver:0x%X-%s", recordText(device.Name).c_str(),
          handle, recordText(device.SN).c_str(), device.Parent, recordText(parent.Name).c_str());
      break;
    }
    case ROVA_EVT_DEVICE_REMOVAL:
      Log(kLogEvent, "REMOVAL : 0x%X", handle);
      break;
    case ROVA_EVT_WIRELESS_STATUS:
      Log(kLogEvent, "WIRELESS STATUS : 0x%X - %s (%d)", handle, WirelessStatusText(param),
          static_cast<int>(param));
      break;
    default:
      // Numbers outside the known event range have no name to print, so only their value is
      // logged.
      if (event < 0 || event > ROVA_EVT_PAIRINGSTATUS) {
        Log(kLogEvent, "UNKNOWN EVENT %d - Device:0x%X - Param:0x%X", event, handle, param);
      } else {
        Log(kLogEvent, "EVENT %s - Device:0x%X - Param:0x%X", Rova_EventToString(event), handle,
            param);
      }
  }
}

}  // namespace engine
