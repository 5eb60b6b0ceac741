#include "engine/engine.h"

#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/notification_window.h"

namespace engine {

Engine::Engine(Options options)
    : options_(std::move(options)),
      backend_(options_.backend ? options_.backend : platform::hid::backend()),
      dispatcher_(*this),
      window_(std::make_unique<NotificationWindow>()),
      enumerator_(std::make_unique<CEnumerator>(*this)) {
  EngineLog::instance();  // opened first, so that it is closed after everything else
  dfu_ = MakeDfuController(*this);
}

Engine::~Engine() {
  ending_.set();
  dispatcher_.ClearCallback();
  if (dfu_) dfu_->Shutdown();  // a running job holds references that deletion waits for
  enumerator_->StopThreads();
  window_->Destroy();
  enumerator_->DeleteAll();
}

ROVASTATUS Engine::Initialize(ROVA_EVENT_CALLBACK callback, void* context) {
  std::lock_guard lock(startMutex_);
  if (started_) return ROVA_NOT_SUPPORTED;
  Log(kLogEvent, "Tessel Loaded DLL: %d.%d.%d", kEngineVersion[0], kEngineVersion[1],
      kEngineVersion[2]);
  dispatcher_.SetCallback(callback, context);
  // Without HID support the engine stays inert and no event will ever arrive: the host is
  // told, rather than left waiting for receivers that can never be found.
  std::vector<platform::hid::CollectionInfo> probe;
  if (const uint32_t e = backend_->enumerate(probe); e == platform::hid::kErrorModNotFound) {
    Log(kLogError, "HID support could not be loaded [%u]: the engine stays inert", e);
    return ROVA_RESOURCE_ERROR;
  }
  started_ = true;
  window_->Create({[this](const std::string& path) { enumerator_->OnHandleRemoved(path); },
                   [this](uint64_t id) { enumerator_->OnTimer(id); }});
  dfu_->EngineStarted();
  enumerator_->Start();
  return ROVA_SUCCESS;
}

int Engine::NextNameNumber(NameFamily family) {
  return nameCounters_[static_cast<int>(family)]++;
}

namespace {

std::mutex& processMutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<Engine>& processEngine() {
  // Ended by the process's static destructors, after which no engine thread runs.
  static std::unique_ptr<Engine> engine;
  return engine;
}

}  // namespace

Engine& Engine::Process() {
  EngineLog::instance();
  std::lock_guard lock(processMutex());
  auto& engine = processEngine();
  if (!engine) engine = std::make_unique<Engine>(Options{});
  return *engine;
}

bool Engine::ConfigureProcess(Options options) {
  EngineLog::instance();
  std::lock_guard lock(processMutex());
  auto& engine = processEngine();
  if (engine) return false;
  engine = std::make_unique<Engine>(std::move(options));
  return true;
}

void Engine::EndProcess() {
  std::unique_ptr<Engine> old;
  {
    std::lock_guard lock(processMutex());
    old = std::move(processEngine());
  }
}

void Engine::ResetProcessForTesting(Options options) {
  std::unique_ptr<Engine> old;
  {
    std::lock_guard lock(processMutex());
    old = std::move(processEngine());
  }
  old.reset();
  std::lock_guard lock(processMutex());
  processEngine() = std::make_unique<Engine>(std::move(options));
}

}  // namespace engine
