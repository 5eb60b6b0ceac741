// Events, waits and named (system-wide) mutexes and events.
//
// On Linux an Event is an eventfd, so it can be waited on together with device file
// descriptors (fd()). Named objects live as files in a per-user runtime folder with mode
// 0700 ($ARVEX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/arvex, else /tmp/arvex-<uid>); their names
// are made safe for the file system so that two different names never share a file.
//
// On Windows an Event is a kernel event (nativeHandle()) and the named objects are the
// kernel's named mutexes and events, under the names as given ("Global\..." included).
// $ARVEX_OBJECT_PREFIX, when set, goes in front of every name (after its "Global\" or
// "Local\" part), so that tests running side by side never share an object.
//
// All time-outs here are real time (the steady clock): these waits pair with file
// descriptors and other processes, which a test's virtual clock cannot move.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::chrono::milliseconds kInfinite{-1};

class Event {
 public:
  // manualReset: stays set until reset(); otherwise one successful wait resets it.
  explicit Event(bool manualReset = false, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // True when the event was set within the time-out (kInfinite: no time-out).
  bool wait(std::chrono::milliseconds timeout = kInfinite);
  bool isSet() const;  // does not consume an auto-reset event
  bool manualReset() const { return manual_; }
#ifdef _WIN32
  void* nativeHandle() const {
    return handle_;
  }  // the kernel event (a HANDLE)
#else
  int fd() const {
    return fd_;
  }  // readable while set
#endif

  // Consumes an auto-reset event that is set, without waiting (waiters call it after their
  // descriptor polled readable). False when it is not set, or another waiter took it first.
  bool tryConsume();

 private:
  bool manual_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
  // Orders what the setter wrote before set() with what a waiter reads after it, also for
  // manual-reset waits that never read the eventfd.
  std::atomic<uint64_t> sets_{0};
  // A manual-reset event's state beside its eventfd, so that isSet() (checked by read loops
  // around every report) needs no system call. set() and reset() change both under the
  // mutex, so the flag never disagrees with the eventfd once they return.
  std::mutex manualMutex_;
  std::atomic<bool> manualSet_{false};
#endif
};

// Waits until one of the events is set. Returns its index (the lowest set one), or
// std::nullopt on time-out. An auto-reset event that is returned has been consumed.
std::optional<size_t> waitAny(const std::vector<Event*>& events,
                              std::chrono::milliseconds timeout = kInfinite);

// A system-wide mutex: recursive per thread within the process, exclusive across
// processes. A holder that dies (or a thread that ends while holding it) leaves it
// abandoned; the next waiter owns it then. Objects opened with the same name in one process
// are one mutex. A forked child opens its own; it must not use one its parent opened.
class NamedMutex {
 public:
  enum class WaitResult { Acquired, Abandoned, Timeout, Stopped, Failed };

  // Opens (creating if needed) the mutex of that name; nullptr when the lock file cannot
  // be created or opened (errno tells why; on Windows, when the kernel refuses the name,
  // and GetLastError() tells why).
  static std::unique_ptr<NamedMutex> open(const std::string& name);
  ~NamedMutex();

  // Waits up to `timeout` for ownership, and returns Stopped (owning nothing) as soon as
  // `stop` is set. Acquired and Abandoned both mean the caller owns it now.
  WaitResult lock(std::chrono::milliseconds timeout = kInfinite, Event* stop = nullptr);
  // Releases one level of ownership held by the calling thread; false if it holds none.
  bool unlock();

  const std::string& name() const { return name_; }

  struct Shared;

 private:
  NamedMutex(std::string name, std::shared_ptr<Shared> shared);
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

// A system-wide event: one process waits on it, another sets it by name.
class NamedEvent {
 public:
  // Creates the event so that this process can wait on it (the waiting side).
  static std::unique_ptr<NamedEvent> create(const std::string& name);
  ~NamedEvent();
  bool wait(std::chrono::milliseconds timeout = kInfinite);
  const std::string& name() const { return name_; }

  // Sets the named event that another process created. False when no process has it
  // (the event does not exist).
  static bool signal(const std::string& name);

 private:
#ifdef _WIN32
  NamedEvent(std::string name, void* handle);
  std::string name_;
  void* handle_;
#else
  NamedEvent(std::string name, int fd, std::string path);
  std::string name_;
  int fd_;
  std::string path_;
#endif
};

#ifdef _WIN32
// The kernel object name for `name`: $ARVEX_OBJECT_PREFIX put in after a leading
// "Global\" or "Local\" part (the name as given when it is unset).
std::string objectName(const std::string& name);
#else
// The per-user runtime folder (created with mode 0700 on first use); empty on failure.
std::string runtimeDir();
// The file-system-safe form of an object name (injective: different names, different files).
std::string safeObjectName(const std::string& name);
#endif

}  // namespace platform
