// One open hidraw node, shared by the open collections on it: the file descriptor, the one
// reader thread that hands each input report to the collection owning its report id, and
// serialised writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"

namespace platform::hid::linux_hid {

// The system error number of an errno value.
uint32_t errorFromErrno(int error);

// How reports of the node map to its collections.
struct NodeLayout {
  bool usesReportIds = false;
  struct Collection {
    std::vector<uint8_t> inputIds;
    uint16_t inputLength = 0;  // with the id byte
  };
  std::vector<Collection> collections;
};

// Reports kept for one handle that nobody reads: Windows keeps at most 512 per handle
// (its largest setting). Beyond that the oldest goes, so that a handle left unread cannot
// take memory without bound.
inline constexpr size_t kMaxQueuedReports = 512;

// The reports waiting for one open collection handle.
struct CollectionQueue {
  CollectionQueue(size_t collection);
  ~CollectionQueue();
  CollectionQueue(const CollectionQueue&) = delete;
  CollectionQueue& operator=(const CollectionQueue&) = delete;

  const size_t collection;
  int dataFd = -1;   // eventfd: readable after a report, a close or the end of the node
  int closeFd = -1;  // eventfd: set once by close(), never drained
  // Guarded by the node's mutex.
  std::deque<std::vector<uint8_t>> reports;
  uint64_t dropped = 0;  // reports dropped because the queue was full
  bool closed = false;
};

class NodeConnection {
 public:
  // Takes ownership of `fd` and starts the reader.
  NodeConnection(int fd, std::string label, NodeLayout layout);
  // Stops and joins the reader before the descriptor is closed.
  ~NodeConnection();
  NodeConnection(const NodeConnection&) = delete;
  NodeConnection& operator=(const NodeConnection&) = delete;

  void attach(const std::shared_ptr<CollectionQueue>& queue);
  void detach(const std::shared_ptr<CollectionQueue>& queue);
  void closeQueue(CollectionQueue& queue);

  // One report off the queue, waiting as Device::read describes.
  uint32_t read(CollectionQueue& queue, std::vector<uint8_t>& report,
                std::chrono::milliseconds timeout, const Event* stop);
  // Writes the bytes as one report; `abortFd` ends the wait when it becomes readable.
  uint32_t write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout, int abortFd);

  // kErrorSuccess while the node works, else why it stopped (kErrorDeviceNotConnected...).
  uint32_t failure() const;

 private:
  void readLoop();
  void dispatch(const uint8_t* data, size_t size);
  void fail(uint32_t error);  // with mutex_ held

  const int fd_;
  const std::string label_;
  const NodeLayout layout_;
  int stopFd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CollectionQueue>> queues_;
  uint32_t failure_ = kErrorSuccess;
  // One write at a time on the node; a writer waits for its turn within its time-out.
  std::mutex writeMutex_;
  std::condition_variable writeDone_;
  bool writing_ = false;
  std::thread reader_;
};

}  // namespace platform::hid::linux_hid
