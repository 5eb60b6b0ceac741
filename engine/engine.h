// One receiver update engine: the event dispatcher, the enumerator with its device table,
// the notification thread and the DFU controller. The API uses the process's engine;
// tests make their own, each with its HID backend and timings.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/dfu_hooks.h"
#include "engine/event_dispatcher.h"
#include "engine/rova_api.h"
#include "engine/signal.h"
#include "engine/timing.h"
#include "platform/hid.h"

namespace engine {

class CEnumerator;
class NotificationWindow;

inline constexpr int kEngineVersion[3] = {2, 10, 13};

// The families whose display names share one counter.
enum class NameFamily { Rova, Trine, Corvell, Bootloader };

class Engine {
 public:
  struct Options {
    std::shared_ptr<platform::hid::Backend> backend;  // nullptr: the process's backend
    Timing timing;
  };

  explicit Engine(Options options);
  // Clears the callback first, so no event reaches the host during teardown; then stops
  // the threads and deletes every device object, children first.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine once: 3 when it was already started; 11 (and the engine stays inert,
  // another call may try again) when the platform's HID support is missing.
  ROVASTATUS Initialize(ROVA_EVENT_CALLBACK callback, void* context);
  bool Started() const { return started_; }

  EventDispatcher& Dispatcher() { return dispatcher_; }
  CEnumerator& Devices() { return *enumerator_; }
  NotificationWindow& Window() { return *window_; }
  DfuHooks& Dfu() { return *dfu_; }
  const Timing& timing() const { return options_.timing; }
  platform::hid::Backend& Hid() { return *backend_; }
  // Set once the engine begins to end: every wait on a device sees it, so that a device that
  // stopped answering cannot hold the end (only waited on; never reset).
  Signal& Ending() { return ending_; }

  // The next number of a display name of that family ("Gaming Tessel receiver [0]").
  int NextNameNumber(NameFamily family);

  // The process's engine, created on first use.
  static Engine& Process();
  // The options the process's engine is made with, set before its first use; false, and
  // nothing changes, once it exists.
  static bool ConfigureProcess(Options options);
  // Ends the process's engine as the process's end would, for a host that ends it while
  // everything its threads use is still there. A later use makes a fresh, unstarted one.
  static void EndProcess();
  // Tests: ends the process's engine (as process end would) so that the next use makes a
  // fresh one with these options.
  static void ResetProcessForTesting(Options options);

 private:
  Options options_;
  std::shared_ptr<platform::hid::Backend> backend_;
  EventDispatcher dispatcher_;
  std::unique_ptr<NotificationWindow> window_;
  std::unique_ptr<CEnumerator> enumerator_;
  std::unique_ptr<DfuHooks> dfu_;
  Signal ending_{true};
  std::mutex startMutex_;
  std::atomic<bool> started_{false};
  std::atomic<int> nameCounters_[4] = {0, 0, 0, 0};
};

}  // namespace engine
