// A system-wide mutex that serialises complete command exchanges with one physical device
// across every program that talks to it. Recursive per thread, exclusive across processes.
//
// When the system mutex cannot be created the object has no handle: locking logs an
// assertion failure, fills the thread's error record with SystemCallFailed and returns
// false, and the caller decides whether to go on unserialised. The process never stops.
#pragma once

#include <memory>
#include <string>

#include "platform/sync.h"

namespace devio {

// The lock shared by every receiver and every device behind a receiver.
inline constexpr char kReceiverMutexName[] = "KestoTessel";
// "devio_0x%x" with the product id in lower-case hexadecimal: a directly connected device.
std::string device_mutex_name(unsigned pid);

class NamedMutex {
 public:
  NamedMutex();  // no handle
  // Creates or opens the mutex of that name (none for an empty name); with lock_on_create,
  // waits for it without time limit and holds it until close().
  NamedMutex(const std::string& name, bool lock_on_create);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without time limit. A mutex left by a holder that died is owned now (true).
  bool lock();
  bool unlock();
  // Releases the lock taken at creation, then closes the handle.
  void close();

  bool has_handle() const { return hMutex_ != nullptr; }

 private:
  bool lock_on_create = false;
  bool locked_on_create_ = false;
  std::unique_ptr<platform::NamedMutex> hMutex_;
  unsigned handle_number_ = 0;  // names the handle in the log
};

// Holds a NamedMutex for a scope.
class NamedMutexLock {
 public:
  explicit NamedMutexLock(NamedMutex& mutex) : mutex_(mutex), locked_(mutex.lock()) {}
  ~NamedMutexLock() {
    if (locked_) mutex_.unlock();
  }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

  bool locked() const { return locked_; }

 private:
  NamedMutex& mutex_;
  bool locked_;
};

}  // namespace devio
