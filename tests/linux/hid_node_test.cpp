// One hidraw node's reader, on a socket that keeps reports apart as a hidraw node does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/debugout.h"
#include "platform/src/linux/hid_linux_node.h"
#include "tests/support/wait.h"

namespace platform::hid::linux_hid {
namespace {

class HidNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    // The node's end reads without blocking, as a hidraw node opened by the backend; the
    // device's end blocks while the socket is full, until the reader has taken a report.
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    debugout::setCaptureForTesting([this](std::string_view s) {
      std::lock_guard lock(logMutex_);
      log_ += s;
    });
  }
  void TearDown() override {
    debugout::setCaptureForTesting({});
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void send(const std::vector<uint8_t>& report) {
    ASSERT_EQ(::send(fds_[1], report.data(), report.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(report.size()));
  }
  // The device goes away; its reports are all in the queues once the reader has ended.
  void unplug(NodeConnection& node) {
    ::close(fds_[1]);
    fds_[1] = -1;
    ASSERT_TRUE(arvex_test::waitUntil([&] { return node.failure() != kErrorSuccess; }));
  }
  std::string log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  int fds_[2] = {-1, -1};
  std::mutex logMutex_;
  std::string log_;
};

// A handle nobody reads keeps the newest reports, a bounded number of them, and the drop is
// logged once rather than for every report.
TEST_F(HidNodeTest, AnUnreadHandleKeepsTheNewestReportsAndLogsTheDrop) {
  NodeLayout layout;
  layout.usesReportIds = true;
  layout.collections = {{{0x10}, 7}};
  NodeConnection node(fds_[0], "/dev/hidraw9", layout);
  auto queue = std::make_shared<CollectionQueue>(0);
  node.attach(queue);
  constexpr int kSent = 600;
  for (int i = 0; i < kSent; ++i) {
    send({0x10, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  }
  unplug(node);

  std::vector<std::vector<uint8_t>> reports;
  std::vector<uint8_t> r;
  while (node.read(*queue, r, std::chrono::milliseconds(0), nullptr) == kErrorSuccess) {
    reports.push_back(r);
  }
  ASSERT_EQ(reports.size(), kMaxQueuedReports);
  const int first = kSent - static_cast<int>(kMaxQueuedReports);
  EXPECT_EQ(reports.front(), (std::vector<uint8_t>{0x10, static_cast<uint8_t>(first),
                                                   static_cast<uint8_t>(first >> 8), 0, 0, 0, 0}));
  EXPECT_EQ(reports.back()[1], static_cast<uint8_t>(kSent - 1));
  EXPECT_NE(log().find("/dev/hidraw9 collection 0: 512 reports unread, dropped the oldest (1 so "
                       "far)"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("so far", log().find("so far") + 1), std::string::npos) << log();
  node.detach(queue);
}

}  // namespace
}  // namespace platform::hid::linux_hid
