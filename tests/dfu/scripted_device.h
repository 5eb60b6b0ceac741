// A device that answers feature commands from a script, for the DFU features' framing:
// it records every command and answers with the command's header and the scripted
// result bytes (or fails the exchange).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "devio/error_record.h"
#include "devio/idevice.h"

namespace dfutest {

// Does no work apart from sendSynchronousCommand. Every other override returns a fixed value, so
// the features see a connected, configured device with software id 0x0B.
class ScriptedDevice : public devio::IDevice {
 public:
  // Result bytes of the next answers; std::nullopt fails the exchange (no answer).
  std::deque<std::optional<std::vector<devio::Byte>>> answers;
  // Each command as it was sent, in order, failed exchanges included.
  std::vector<std::vector<devio::Byte>> commands;

  // Records the command first, then takes the next scripted answer. A std::nullopt answer sets
  // NoResponse and returns false with the response untouched. Otherwise the response is the
  // command's first four bytes followed by the result bytes. The timeout and the unsigned list are
  // ignored.
  bool sendSynchronousCommand(const std::vector<devio::Byte>& command,
                              std::vector<devio::Byte>& response, int,
                              const std::vector<unsigned>&) override {
    commands.push_back(command);
    // When the script runs out, each answer is sixteen zero bytes. Tests that only look at command
    // layouts therefore need no script.
    std::optional<std::vector<devio::Byte>> next = std::vector<devio::Byte>(16, 0);
    if (!answers.empty()) {
      next = answers.front();
      answers.pop_front();
    }
    if (!next) {
      devio::set_error(devio::NoResponse);
      return false;
    }
    // Copying the header makes the answer carry the same feature index and function/software-id
    // byte as its command.
    response.assign(command.begin(), command.begin() + 4);
    response.insert(response.end(), next->begin(), next->end());
    return true;
  }

  bool initDevice(std::shared_ptr<devio::IDeviceManager>) override { return true; }
  void uninitDevice() override {}
  bool connected() override { return true; }
  bool removed() override { return false; }
  int bus_type() override { return 0; }
  int transport_type() override { return 0; }
  int device_index() override { return 0xFF; }
  std::string path() override { return "scripted"; }
  uint16_t pid() override { return 0; }
  std::string name() override { return "scripted"; }
  unsigned swid() override { return 0x0B; }
  int receiver_status() override { return 0; }
  bool set_configured(std::shared_ptr<devio::Feature>) override { return true; }
  bool configured() override { return true; }
  bool register_pending_change(std::shared_ptr<devio::Feature>) override { return true; }
  bool has_pending_changes() override { return false; }
  bool shutdown() override { return true; }
  void forget() override {}
  std::weak_ptr<devio::IDeviceManager> manager() override { return {}; }
  std::shared_ptr<devio::Feature> feature_by_id(int) override { return nullptr; }
  std::vector<std::shared_ptr<devio::Feature>> features() override { return {}; }
  bool sendCommand(const std::vector<devio::Byte>&, bool) override { return true; }
  void abandon() override {}
  bool retry_load_feature_root() override { return true; }
  int hardware_query() override { return 0; }
  void confirm_configuration() override {}
};

}  // namespace dfutest
