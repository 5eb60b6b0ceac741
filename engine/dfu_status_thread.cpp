#include "engine/dfu_status_thread.h"

#include <system_error>

#include "engine/dfu_controller.h"
#include "engine/engine_log.h"

namespace engine {

DFUStatusThread::DFUStatusThread(DFUController& controller) : controller_(controller) {}

DFUStatusThread::~DFUStatusThread() {
  Stop();
}

bool DFUStatusThread::Start() {
  if (thread_.joinable()) return true;
  watcher_ = platform::fs::DirectoryWatcher::start(
      controller_.FirmwareDirectory(), [this](platform::fs::DirectoryWatcher::Change,
                                              const std::string&) { directoryChanged_.set(); });
  watching_ = watcher_ != nullptr;
  if (!watcher_) {
    // Refreshes that are asked for are still served; only the folder goes unwatched.
    Log(kLogError, "ERROR: FindFirstChangeNotification function failed");
  }
  try {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    running_ = false;
    watcher_.reset();
    return false;
  }
  return true;
}

void DFUStatusThread::Stop() {
  if (thread_.joinable()) thread_.join();
  watcher_.reset();
}

void DFUStatusThread::Run() {
  Signal* shutdown = controller_.EventOf(DFUController::kEvtShutdown);
  Signal* refresh = controller_.EventOf(DFUController::kEvtRefresh);
  bool folderChanged = false;
  bool refreshAsked = false;
  for (;;) {
    const auto which = WaitAny({shutdown, &directoryChanged_, refresh, &jobEnded_});
    if (!which || *which == 0) break;
    folderChanged |= *which == 1;
    refreshAsked |= *which == 2;
    if (!folderChanged && !refreshAsked) continue;
    // Let a burst of changes settle: one refresh serves them all.
    const auto settle = controller_.timing().statusSettle;
    if (settle.count() > 0 && SleepUnless(shutdown, settle)) break;
    if (directoryChanged_.isSet()) {
      directoryChanged_.reset();
      folderChanged = true;
    }
    if (refresh->isSet()) {
      refresh->reset();
      refreshAsked = true;
    }
    // During a job the request stays pending; the job's end wakes this thread again.
    if (controller_.Busy()) continue;
    if (folderChanged) Log(kLogVerbose, "The DFU directory was modified");
    folderChanged = false;
    refreshAsked = false;
    if (!controller_.RefreshStatus()) refreshAsked = true;  // a job started meanwhile
  }
  Log(kLogVerbose, "The DFU Status thread terminated");
  running_ = false;
  Log(kLogVerbose, "DFUStatusThread has finished");
}

}  // namespace engine
