// A receiver bootloader for the protocol tests: one collection on usage page 0xFFB0 (report
// id 0, 33 bytes each way) that answers each command from its own thread as the test's
// script says: the echo by default, or other reports, or nothing. Every command is kept.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb_ids.h"
#include "tests/engine/support/bootloader_collection.h"

namespace dfutest {

using Report = std::vector<uint8_t>;

class ScriptedBootloader : public enginetest::BootloaderCollection {
 public:
  // The reports that answer one command (none: it stays unanswered).
  using Script = std::function<std::vector<Report>(const Report& command, size_t index)>;

  explicit ScriptedBootloader(uint16_t productId = platform::usb_ids::kReceiverBootloaderPid)
      : BootloaderCollection(productId) {
    worker_ = std::thread([this] { Run(); });
  }
  ~ScriptedBootloader() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // The echo of a command with byte 1 replaced (an error code, or the command itself).
  static Report Echo(const Report& command, uint8_t code) {
    Report r = command;
    r[1] = code;
    return r;
  }
  static Report Echo(const Report& command) { return command; }
  // The memory window answer.
  static Report Window(const Report& command, uint16_t start, uint16_t end, uint16_t page) {
    Report r = command;
    r[4] = 6;
    r[5] = static_cast<uint8_t>(start >> 8);
    r[6] = static_cast<uint8_t>(start);
    r[7] = static_cast<uint8_t>(end >> 8);
    r[8] = static_cast<uint8_t>(end);
    r[9] = static_cast<uint8_t>(page >> 8);
    r[10] = static_cast<uint8_t>(page);
    return r;
  }

  void SetScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // The window the default script reports.
  void SetWindow(uint16_t start, uint16_t end, uint16_t page) {
    std::lock_guard lock(mutex_);
    window_ = {start, end, page};
  }

  std::vector<Report> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Waits (real time, bounded) until `count` commands have come and been answered.
  bool WaitCommands(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return handled_ >= count; });
  }

  // The default answers: the window, then the echo of everything.
  std::vector<Report> Default(const Report& c) const {
    if (c[1] == 0x80) return {Window(c, window_.start, window_.end, window_.page)};
    return {Echo(c)};
  }

  // ---- sim::SimDevice ----
  void onOutputReport(uint64_t, size_t, std::vector<uint8_t> report) override {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(report));
    }
    cv_.notify_all();
  }

 private:
  struct WindowSpec {
    uint16_t start, end, page;
  };

  void Run() {
    for (;;) {
      Report command;
      Script script;
      size_t index;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        command = std::move(pending_.front());
        pending_.pop_front();
        commands_.push_back(command);
        index = commands_.size() - 1;
        script = script_;
      }
      const std::vector<Report> answers = script ? script(command, index) : Default(command);
      for (const Report& a : answers) Send(a);
      {
        std::lock_guard lock(mutex_);
        ++handled_;
      }
      cv_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Report> pending_;
  std::vector<Report> commands_;
  size_t handled_ = 0;
  bool stop_ = false;
  Script script_;
  WindowSpec window_{0x0800, 0x7FEF, 0x0200};
  std::thread worker_;
};

}  // namespace dfutest
