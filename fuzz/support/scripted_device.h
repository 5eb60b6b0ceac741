// A simulated device that answers from the fuzzer's input instead of a model: every report
// the host writes takes the next step of the script, which decides how (and whether) the
// device answers it. The script is read on the device's own thread, in the order the host
// writes, so one input replays the same conversation. When the script runs out the device
// is unplugged, which ends every wait of the host at once.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/hid/sim_device.h"

namespace arvex_fuzz {

struct ReportKind {
  uint8_t id;
  uint16_t length;  // with the id byte
};

class ScriptedDevice final : public sim::SimDevice,
                             public std::enable_shared_from_this<ScriptedDevice> {
 public:
  // `kinds`: the input reports the device can send, the first the short one.
  ScriptedDevice(sim::DeviceDescription description, std::vector<ReportKind> kinds,
                 const uint8_t* data, size_t size);
  ~ScriptedDevice() override;

  // Unplugs the device (if it still is) and waits until its thread has ended.
  void finish();
  // Whether the device has been unplugged, by the script or by finish().
  bool gone() const;

  sim::DeviceDescription describe() const override { return description_; }
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) override;
  void onUnplugged(uint64_t plugId) override;
  void onOutputReport(uint64_t plugId, size_t collection, std::vector<uint8_t> report) override;

 private:
  void run();
  // Answers one command; false when the script ends the conversation.
  bool answer(const std::vector<uint8_t>& command);
  std::vector<uint8_t> report(const ReportKind& kind, const std::vector<uint8_t>& head);
  const ReportKind& kindFor(uint8_t id) const;
  void send(std::vector<uint8_t> report);

  const sim::DeviceDescription description_;
  const std::vector<ReportKind> kinds_;
  FuzzedDataProvider script_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<uint8_t>> commands_;
  std::weak_ptr<sim::DeviceHost> host_;
  uint64_t plugId_ = 0;
  bool plugged_ = false;
  bool gone_ = false;
  bool stop_ = false;
  std::vector<uint8_t> previous_;
  std::thread thread_;
};

// Writes the script that makes a ScriptedDevice say what a real model said: fed with each
// report the host wrote and each report the model sent, in order, it gives the bytes of an
// input for the targets' seed corpus.
class ScriptWriter {
 public:
  explicit ScriptWriter(std::vector<ReportKind> kinds) : kinds_(std::move(kinds)) {}
  void command(const std::vector<uint8_t>& report);
  void input(const std::vector<uint8_t>& report);
  std::vector<uint8_t> finish();

 private:
  void finishCommand();
  void take(const std::vector<uint8_t>& report, size_t from, size_t length);
  const ReportKind& kindFor(uint8_t id) const;

  const std::vector<ReportKind> kinds_;
  std::vector<uint8_t> command_;
  std::vector<std::vector<uint8_t>> inputs_;
  bool open_ = false;
  std::vector<uint8_t> front_;  // taken from the front of the input, in order
  std::vector<uint8_t> back_;   // taken from the back, in order
};

// Stands between the host and a device model and writes down the conversation: what the
// host wrote and what the model sent, for a ScriptWriter. The model's own plugging and
// unplugging (a restart into its bootloader, say) ends the recording's plug.
class RecordingProxy final : public sim::SimDevice,
                             public sim::DeviceHost,
                             public std::enable_shared_from_this<RecordingProxy> {
 public:
  RecordingProxy(std::shared_ptr<sim::SimDevice> model, std::vector<ReportKind> kinds)
      : model_(std::move(model)), writer_(std::move(kinds)) {}

  std::vector<uint8_t> script();

  sim::DeviceDescription describe() const override { return model_->describe(); }
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) override;
  void onUnplugged(uint64_t plugId) override;
  void onOutputReport(uint64_t plugId, size_t collection, std::vector<uint8_t> report) override;

  bool sendInput(uint64_t plugId, std::vector<uint8_t> report) override;
  void unplug(uint64_t plugId) override;
  uint64_t plug(std::shared_ptr<sim::SimDevice>) override { return 0; }

 private:
  std::shared_ptr<sim::SimDevice> model_;
  std::mutex mutex_;
  ScriptWriter writer_;
  std::weak_ptr<sim::DeviceHost> host_;
};

}  // namespace arvex_fuzz
