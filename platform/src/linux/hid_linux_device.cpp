/*
 * Implements Device for one top-level collection of a shared hidraw node. The getters return data
 * fixed at construction, while read and write go through the NodeConnection using this handle's
 * CollectionQueue, which the constructor attaches and close detaches. The node pointer is the only
 * mutable state, and mutex_ guards it. Each call copies the pointer first, so a concurrent close
 * cannot free the node during that call.
 */
#include "platform/src/linux/hid_linux_device.h"

#include <algorithm>

namespace platform::hid::linux_hid {

LinuxDevice::LinuxDevice(CollectionInfo info, size_t collection, bool usesReportIds,
                         std::shared_ptr<NodeConnection> node)
    : info_(std::move(info)),
      usesReportIds_(usesReportIds),
      queue_(std::make_shared<CollectionQueue>(collection)),
      node_(std::move(node)) {
  // From here on, the node's reader also queues reports for this handle.
  node_->attach(queue_);
}

LinuxDevice::~LinuxDevice() {
  close();
}

std::shared_ptr<NodeConnection> LinuxDevice::node() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return node_;
}

uint32_t LinuxDevice::state() const {
  auto n = node();
  if (!n) return kErrorInvalidHandle;
  // Only a lost device is an error here; other reader failures still let the getters succeed.
  return n->failure() == kErrorDeviceNotConnected ? kErrorDeviceNotConnected : kErrorSuccess;
}

uint32_t LinuxDevice::getAttributes(Attributes& out) {
  if (uint32_t e = state()) return e;
  out = info_.attributes;
  return kErrorSuccess;
}

uint32_t LinuxDevice::getCaps(Caps& out) {
  if (uint32_t e = state()) return e;
  out = info_.caps;
  return kErrorSuccess;
}

uint32_t LinuxDevice::getProductString(std::string& out) {
  if (uint32_t e = state()) return e;
  out = info_.product;
  return kErrorSuccess;
}

uint32_t LinuxDevice::getSerialNumberString(std::string& out) {
  if (uint32_t e = state()) return e;
  out = info_.serial;
  return kErrorSuccess;
}

uint32_t LinuxDevice::getParentId(std::string& out) {
  if (uint32_t e = state()) return e;
  out = info_.parentId;
  return kErrorSuccess;
}

uint32_t LinuxDevice::read(std::vector<uint8_t>& report, std::chrono::milliseconds timeout,
                           const Event* stop) {
  auto n = node();
  // After close, a read reports an abort rather than a bad handle.
  if (!n) return kErrorOperationAborted;
  return n->read(*queue_, report, timeout, stop);
}

bool LinuxDevice::readFailedForGood() const {
  auto n = node();
  return !n || n->failure() != kErrorSuccess;  // the node's reader ended: nothing comes again
}

uint32_t LinuxDevice::write(const std::vector<uint8_t>& report, std::chrono::milliseconds timeout) {
  auto n = node();
  if (!n) return kErrorOperationAborted;
  const Caps& caps = info_.caps;
  // The length must match exactly, id byte included: an output length of 9 means 9 bytes, even
  // without report ids.
  if (report.empty() || report.size() != caps.outputReportByteLength) return kErrorInvalidParameter;
  if (usesReportIds_) {
    auto ids = caps.outputReportIds();
    // The first byte must be one of the collection's output ids; hidraw then gets the whole
    // report, id included.
    if (std::find(ids.begin(), ids.end(), report[0]) == ids.end()) return kErrorInvalidParameter;
    // closeFd lets close() end a write that is waiting for the node.
    return n->write(report.data(), report.size(), timeout, queue_->closeFd);
  }
  // Without report ids hidraw takes the data alone, behind no id byte.
  if (report[0] != 0) return kErrorInvalidParameter;
  // A 9-byte report sends only its last 8 bytes.
  return n->write(report.data() + 1, report.size() - 1, timeout, queue_->closeFd);
}

void LinuxDevice::close() {
  std::shared_ptr<NodeConnection> n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving node_ out under the lock makes a second close, or the destructor after close, return
    // at once.
    n = std::move(node_);
  }
  if (!n) return;
  // Closing the queue first wakes any read or write waiting on this handle; detaching then stops
  // the reader from queuing for it.
  n->closeQueue(*queue_);
  n->detach(queue_);
  // The last handle of the node stops its reader and closes the descriptor here, or in
  // whichever pending call drops the last reference.
}

}  // namespace platform::hid::linux_hid
