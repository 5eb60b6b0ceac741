// The receiver's first steps in the tool on the real Linux backend: the dialog with the
// receiver update driver and the receiver update engine finds the receiver through an
// emulated hidraw node (umockdev), reads its registers and its paired mouse through it, and
// judges its firmware. The simulated receiver (with the simulated mouse paired) answers
// behind the node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/arvex_dfu_dlg.h"
#include "app/drivers/rova_receiver_driver.h"
#include "app/message_loop.h"
#include "app/null_drivers.h"
#include "app/options.h"
#include "app/strings.h"
#include "engine/engine.h"
#include "platform/debugout.h"
#include "platform/hid_linux.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/simulated_receiver.h"
#include "tests/linux/descriptors.h"
#include "tests/linux/hidraw_testbed.h"

namespace {

using namespace std::chrono_literals;
using arvex_test::HidrawTestbed;
using arvex_test::NodeSpec;

// The receiver's two vendor collections have the mouse's layout: short reports (id 0x10,
// 7 bytes) and long ones (id 0x11, 20 bytes), in one node.
const std::vector<uint8_t>& kReceiverVendor = arvex_test::kMouseVendor;

// The simulated receiver behind the node's other end. The node is a byte stream: what the
// host writes is cut into reports by their id's length, and the receiver's reports are
// spaced so that each arrives as one read.
class ReceiverBridge : public sim::DeviceHost, public std::enable_shared_from_this<ReceiverBridge> {
 public:
  ReceiverBridge(int fd, std::shared_ptr<sim::SimulatedReceiver> receiver)
      : fd_(fd), receiver_(std::move(receiver)) {}
  void start() {
    receiver_->onPlugged(weak_from_this(), 1);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    receiver_->onUnplugged(1);
    stop_ = true;
    thread_.join();
  }
  bool sendInput(uint64_t, std::vector<uint8_t> report) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    std::this_thread::sleep_until(lastWrite_ + 5ms);
    const ssize_t n = ::write(fd_, report.data(), report.size());
    lastWrite_ = std::chrono::steady_clock::now();
    return n == static_cast<ssize_t>(report.size());
  }
  void unplug(uint64_t) override {}
  uint64_t plug(std::shared_ptr<sim::SimDevice>) override { return 0; }

 private:
  void run() {
    std::vector<uint8_t> pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.insert(pending.end(), buf, buf + n);
      while (!pending.empty()) {
        const size_t length = pending[0] == 0x10 ? 7 : 20;
        if (pending.size() < length) break;
        std::vector<uint8_t> report(pending.begin(), pending.begin() + length);
        pending.erase(pending.begin(), pending.begin() + length);
        receiver_->onOutputReport(1, length == 7 ? 0 : 1, report);
      }
    }
  }
  int fd_;
  std::shared_ptr<sim::SimulatedReceiver> receiver_;
  std::atomic<bool> stop_{false};
  std::mutex writeMutex_;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::thread thread_;
};

class ReceiverHidrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // glib keeps the first TMPDIR it saw: one base folder for the process.
    static const std::string* base = [] {
      char tmpl[] = "/tmp/arvex-receiver-hidraw-XXXXXX";
      if (!mkdtemp(tmpl)) return static_cast<std::string*>(nullptr);
      auto* dir = new std::string(tmpl);
      setenv("TMPDIR", dir->c_str(), 1);
      std::atexit([] { std::filesystem::remove_all(*base); });
      return dir;
    }();
    ASSERT_NE(base, nullptr);
    std::string tmpl = *base + "/test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                            "ARVEX_REGISTRY_DIR", "ARVEX_RUNTIME_DIR"}) {
      setenv(var, home_.c_str(), 1);
    }
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    app::SetLanguageForTesting(app::kLangEnglish);
    app::options() = app::Options();
    platform::debugout::setCaptureForTesting([this](std::string_view s) {
      std::lock_guard lock(traceMutex_);
      trace_ += s;
    });
    testbed_ = std::make_unique<HidrawTestbed>();
  }
  void TearDown() override {
    engine::Engine::ResetProcessForTesting({});  // every engine thread joined
    if (bridge_) bridge_->stop();
    testbed_.reset();
    platform::debugout::setCaptureForTesting({});
    app::SetLanguageForTesting(0);
    std::filesystem::remove_all(home_);
  }
  std::string Trace() {
    std::lock_guard lock(traceMutex_);
    return trace_;
  }

  std::string home_;
  std::unique_ptr<HidrawTestbed> testbed_;
  std::shared_ptr<ReceiverBridge> bridge_;
  std::mutex traceMutex_;
  std::string trace_;
};

TEST_F(ReceiverHidrawTest, ReceiverIsFoundReadAndJudgedThroughTheNode) {
  NodeSpec spec;
  spec.number = 0;
  spec.hidId = "0003:1209:A7E8.0001";
  spec.productId = platform::usb_ids::kReceiverPid;
  spec.product = "Arvex Tessaro Receiver";
  spec.serial = "8A3C5E01";
  spec.descriptor = kReceiverVendor;
  testbed_->addNode(spec);
  auto mouse = std::make_shared<sim::SimulatedMouse>();
  auto receiver = std::make_shared<sim::SimulatedReceiver>(sim::ReceiverConfig{}, mouse);
  bridge_ = std::make_shared<ReceiverBridge>(testbed_->deviceFd(0), receiver);
  bridge_->start();

  // The engine of a process on this machine's backend, which umockdev emulates.
  engine::Engine::ResetProcessForTesting({platform::hid::linux_hid::makeLinuxHidBackend(), {}});
  int64_t now = 0;
  app::MessageLoop loop([&] { return now; });
  app::NullMouseDriver noMouse;
  app::NullProfileBackup backup;
  app::NullCompanion companion;
  app::RovaReceiverDriver driver;
  {
    app::CArvexDFUDlg dialog(loop, {&noMouse, &backup, &companion, &driver});
    loop.SetHandler(&dialog);
    dialog.OnInitDialog();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dialog.receiverChecked() && std::chrono::steady_clock::now() < deadline) {
      if (loop.RunReady() == 0) loop.WaitForWork(5);
    }
    ASSERT_TRUE(dialog.receiverChecked()) << Trace();
    EXPECT_NE(dialog.receiver(), 0u);
    EXPECT_NE(dialog.pairedMouse(), 0u) << "the mouse, found through the receiver";
    // 39.02.0021: older than the tool's receiver firmware, new enough to keep the pairing.
    EXPECT_FALSE(dialog.receiverUpToDate());
    EXPECT_FALSE(dialog.forceRepairing());
  }
  EXPECT_NE(Trace().find("  receiver firmware RQR_039_002_00021\n"), std::string::npos) << Trace();
  EXPECT_GT(receiver->commandsReceived(), 5) << "registers read through the node";
}

}  // namespace
