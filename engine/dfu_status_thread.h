// Keeps every device's DFU status current: a status refresh whenever one is asked for (the
// first enumeration, a receiver's start, a device whose firmware could not be read) and
// whenever files come or go in the firmware folder.
//
// A refresh that would run while an update job runs waits for the job's end; it is never
// dropped. Requests that come close together (a package copied file by file) are served by
// one refresh.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "engine/signal.h"
#include "platform/fs.h"

namespace engine {

class DFUController;

class DFUStatusThread {
 public:
  explicit DFUStatusThread(DFUController& controller);
  ~DFUStatusThread();  // Stop()
  DFUStatusThread(const DFUStatusThread&) = delete;
  DFUStatusThread& operator=(const DFUStatusThread&) = delete;

  // Starts watching the firmware folder and serving refreshes; false when the thread could
  // not start.
  bool Start();
  // Ends the thread once the controller's shutdown event is set.
  void Stop();
  bool Running() const { return running_; }
  // A job has ended: what waited for it is done now.
  void JobEnded() { jobEnded_.set(); }
  // The firmware folder is watched.
  bool Watching() const { return watching_; }

 private:
  void Run();

  DFUController& controller_;
  std::unique_ptr<platform::fs::DirectoryWatcher> watcher_;
  Signal directoryChanged_{false};
  Signal jobEnded_{false};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> watching_{false};
};

}  // namespace engine
