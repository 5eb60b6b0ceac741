/*
 * Runs one reader thread per hidraw node that polls the node and a stop eventfd, and copies each
 * input report into the queue of every open handle on the owning collection. Callers take reports
 * from their queue in read, waking on the queue's eventfd, their stop event or the time-out.
 * Writes take turns through a flag and condition variable and go straight to the descriptor. The
 * queues, their closed flags and the failure code are shared between the reader and callers under
 * mutex_. Once the reader ends, fail wakes every queue, and reads return the failure after any
 * queued reports.
 */
#include "platform/src/linux/hid_linux_node.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/debugout.h"
#include "platform/src/linux/hid_linux_descriptor.h"
#include "platform/src/linux/hid_linux_sysfs.h"
#include "platform/sync.h"

namespace platform::hid::linux_hid {
namespace {

// The largest report hidraw delivers, and an id byte in front of a report that has none.
constexpr size_t kReadBufferSize = kMaxReportLength;

// Adds one to the eventfd counter so that a poll on it becomes readable; a failed write is
// ignored.
void signalFd(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

// Empties the counter so the next poll waits for a new signal; the fd is non-blocking, so the loop
// ends at EAGAIN.
void drainFd(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

void log(const std::string& line) {
  if (debugout::enabled()) debugout::write("hidraw: " + line + "\n");
}

// Milliseconds left of `timeout` since `start` for poll(): -1 for no limit.
int remainingMs(std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout) {
  // A negative time-out means waiting with no limit.
  if (timeout.count() < 0) return -1;
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start);
  if (left.count() <= 0) return 0;
  // With a 100 ms time-out and 30 ms gone this gives 70, and with 120 ms gone it gives 0, which
  // callers treat as a time-out. The one-day cap keeps the int cast in range, and callers loop to
  // wait again.
  return static_cast<int>(std::min<int64_t>(left.count(), 24 * 3600 * 1000));
}

}  // namespace

uint32_t errorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBUSY:
      return kErrorSharingViolation;
    case EINVAL:
    case EMSGSIZE:
      return kErrorInvalidParameter;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ECANCELED:
    case EINTR:
      return kErrorOperationAborted;
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
    case EIO:  // what hidraw reads answer once the device is gone
      return kErrorDeviceNotConnected;
    default:  // EPIPE (a stalled endpoint), EPROTO, EILSEQ, ...
      return kErrorGenFailure;
  }
}

CollectionQueue::CollectionQueue(size_t c) : collection(c) {
  // Both fds are non-blocking so signalFd and drainFd never stall; if creation fails the fd stays
  // -1, which the destructor skips.
  dataFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  closeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CollectionQueue::~CollectionQueue() {
  if (dataFd >= 0) ::close(dataFd);
  if (closeFd >= 0) ::close(closeFd);
}

NodeConnection::NodeConnection(int fd, std::string label, NodeLayout layout)
    : fd_(fd), label_(std::move(label)), layout_(std::move(layout)) {
  // The stop fd must exist before the thread starts, because the thread polls it at once.
  stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  reader_ = std::thread([this] { readLoop(); });
}

NodeConnection::~NodeConnection() {
  // Signalling wakes the reader from its poll, and joining before closing fd_ keeps it from
  // reading a closed descriptor.
  signalFd(stopFd_);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void NodeConnection::attach(const std::shared_ptr<CollectionQueue>& queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  queues_.push_back(queue);
}

void NodeConnection::detach(const std::shared_ptr<CollectionQueue>& queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
}

void NodeConnection::closeQueue(CollectionQueue& queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second close neither clears nor signals again.
  if (queue.closed) return;
  queue.closed = true;
  // Signalling both fds makes a waiting read return an abort and a waiting write see closeFd.
  queue.reports.clear();
  signalFd(queue.closeFd);
  signalFd(queue.dataFd);
}

uint32_t NodeConnection::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

// Only dataFd is signalled; writes learn of the failure when they next call failure() in their
// loop.
void NodeConnection::fail(uint32_t error) {
  failure_ = error;
  for (auto& q : queues_) signalFd(q->dataFd);
}

void NodeConnection::readLoop() {
  std::vector<uint8_t> buffer(kReadBufferSize);
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      fail(errorFromErrno(errno));
      break;
    }
    // Stop takes precedence over pending data, so a stopping reader dispatches nothing more.
    if (fds[0].revents != 0) break;  // stop: checked before every read
    if (fds[1].revents == 0) continue;
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      dispatch(buffer.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // A wake-up with nothing to read polls again, unless the node also reports an error or
      // hang-up.
      if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    }
    // End of file, a hang-up or a read error: the node will not deliver again.
    uint32_t error = n < 0 && errno != EAGAIN ? errorFromErrno(errno) : kErrorDeviceNotConnected;
    log(label_ + " reader ended: " + errorText(error));
    std::lock_guard<std::mutex> lock(mutex_);
    fail(error);
    break;
  }
}

void NodeConnection::dispatch(const uint8_t* data, size_t size) {
  size_t owner = layout_.collections.size();
  std::vector<uint8_t> report;
  if (layout_.usesReportIds) {
    // With report ids, the first collection that lists the report's leading byte among its input
    // ids owns it.
    for (size_t i = 0; i < layout_.collections.size() && owner == layout_.collections.size(); ++i) {
      const auto& ids = layout_.collections[i].inputIds;
      if (std::find(ids.begin(), ids.end(), data[0]) != ids.end()) owner = i;
    }
    if (owner < layout_.collections.size()) report.assign(data, data + size);
  } else {
    // Without ids, every report goes to the first collection that has input reports.
    for (size_t i = 0; i < layout_.collections.size(); ++i) {
      if (layout_.collections[i].inputLength > 0) {
        owner = i;
        break;
      }
    }
    if (owner < layout_.collections.size()) {
      report.reserve(size + 1);
      report.push_back(0);  // reports without ids are handed out behind a zero id byte
      report.insert(report.end(), data, data + size);
    }
  }
  if (owner == layout_.collections.size()) {
    log(label_ + " dropped a report no collection owns: " + hexDump(data, size));
    return;
  }
  // Pads with zeros or cuts to the input length: a 6-byte report without ids becomes 7 bytes with
  // the zero id, then 9 for an inputLength of 9.
  report.resize(layout_.collections[owner].inputLength, 0);
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queues_) {
      if (q->collection != owner || q->closed) continue;
      if (q->reports.size() >= kMaxQueuedReports) {
        q->reports.pop_front();
        // The first of a handle, then every 256th: a stalled reader does not flood the log.
        if (q->dropped++ % 256 == 0) dropped = q->dropped;
      }
      q->reports.push_back(report);
      signalFd(q->dataFd);
    }
  }
  if (dropped != 0) {
    log(label_ + " collection " + std::to_string(owner) + ": " + std::to_string(kMaxQueuedReports) +
        " reports unread, dropped the oldest (" + std::to_string(dropped) + " so far)");
  }
}

uint32_t NodeConnection::read(CollectionQueue& queue, std::vector<uint8_t>& report,
                              std::chrono::milliseconds timeout, const Event* stop) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Draining before the check under the lock means any later signal leaves dataFd readable, so
    // the poll below cannot miss it.
    drainFd(queue.dataFd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue.closed) return kErrorOperationAborted;
      // Close and the stop event win over queued reports, and queued reports win over a reader
      // failure.
      if (stop && stop->isSet()) return kErrorOperationAborted;
      if (!queue.reports.empty()) {
        report = std::move(queue.reports.front());
        queue.reports.pop_front();
        return kErrorSuccess;
      }
      if (failure_ != kErrorSuccess) return failure_;
    }
    int waitMs = remainingMs(start, timeout);
    if (waitMs == 0) return kErrorTimeout;
    pollfd fds[2] = {{queue.dataFd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    // Passing a count of 1 leaves out the missing stop event; an interrupted poll loops and
    // recomputes the time left.
    if (::poll(fds, stop ? 2 : 1, waitMs) < 0 && errno != EINTR) return errorFromErrno(errno);
  }
}

uint32_t NodeConnection::write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout,
                               int abortFd) {
  const auto start = std::chrono::steady_clock::now();
  {
    // Waiting for the turn uses up the same time-out as the write, since start was taken before
    // it.
    std::unique_lock lock(writeMutex_);
    auto idle = [this] { return !writing_; };
    if (timeout.count() < 0) {
      writeDone_.wait(lock, idle);
    } else if (!writeDone_.wait_for(lock, timeout, idle)) {
      return kErrorTimeout;
    }
    writing_ = true;
  }
  // Gives the turn back on every return path and wakes one waiting writer.
  struct TurnEnd {
    NodeConnection* node;
    ~TurnEnd() {
      {
        std::lock_guard lock(node->writeMutex_);
        node->writing_ = false;
      }
      node->writeDone_.notify_one();
    }
  } turnEnd{this};
  size_t done = 0;
  while (done < size) {
    if (uint32_t f = failure(); f != kErrorSuccess) return f;
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      uint32_t error = errorFromErrno(errno);
      log(label_ + " write failed: " + errorText(error));
      return error;
    }
    int waitMs = remainingMs(start, timeout);
    if (waitMs == 0) return kErrorTimeout;
    pollfd fds[2] = {{abortFd, POLLIN, 0}, {fd_, POLLOUT, 0}};
    // Only the abort fd ends the write early; otherwise the loop writes again or reaches the
    // time-out check.
    if (::poll(fds, 2, waitMs) > 0 && fds[0].revents != 0) return kErrorOperationAborted;
  }
  return kErrorSuccess;
}

}  // namespace platform::hid::linux_hid
