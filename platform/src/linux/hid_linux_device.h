// An open collection of a hidraw node.
#pragma once

#include <memory>
#include <mutex>

#include "platform/hid.h"
#include "platform/src/linux/hid_linux_node.h"

namespace platform::hid::linux_hid {

class LinuxDevice final : public Device {
 public:
  LinuxDevice(CollectionInfo info, size_t collection, bool usesReportIds,
              std::shared_ptr<NodeConnection> node);
  ~LinuxDevice() override;

  const std::string& path() const override { return info_.path; }
  uint32_t getAttributes(Attributes& out) override;
  uint32_t getCaps(Caps& out) override;
  uint32_t getProductString(std::string& out) override;
  uint32_t getSerialNumberString(std::string& out) override;
  uint32_t getParentId(std::string& out) override;
  uint32_t read(std::vector<uint8_t>& report, std::chrono::milliseconds timeout,
                const Event* stop = nullptr) override;
  bool readFailedForGood() const override;
  uint32_t write(const std::vector<uint8_t>& report, std::chrono::milliseconds timeout) override;
  void close() override;

 private:
  // The node while the handle is open (nullptr after close); callers keep their copy for
  // the whole call so that the node outlives it.
  std::shared_ptr<NodeConnection> node() const;
  uint32_t state() const;

  const CollectionInfo info_;
  const bool usesReportIds_;
  const std::shared_ptr<CollectionQueue> queue_;
  mutable std::mutex mutex_;
  std::shared_ptr<NodeConnection> node_;
};

}  // namespace platform::hid::linux_hid
