// The raw report transport of one vendor HID top-level collection of a directly attached
// device: recognises the vendor's protocol collections, opens them, writes output reports
// with a time-out and turns every input report into a Read event on its own read thread.
// Made only by the HID bus, which owns the open handle's notification.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devio/ihardware_device.h"
#include "devio/os/iwin32_system.h"
#include "devio/producer.h"

namespace platform {
class Event;
}

namespace devio {

class Win32Bus;

class Win32Device : public IHardwareDevice,
                    public Producer<IHardwareDevice::Write>,
                    public Producer<IHardwareDevice::Read>,
                    public Producer<IHardwareDevice::Connect>,
                    public std::enable_shared_from_this<Win32Device> {
 public:
  // What one read thread shares with the device; the thread keeps its own reference, so a
  // thread that had to be detached never reaches into a device that is gone.
  struct ReaderState {
    ReaderState();
    ~ReaderState();
    std::unique_ptr<platform::Event> stop;  // manual reset
    std::atomic<bool> running{true};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    uint16_t pid = 0;
    uint16_t length = 0;
  };

  // Own it through a shared pointer: the read thread reaches the device through a weak one.
  Win32Device(std::weak_ptr<Win32Bus> bus, std::shared_ptr<IWin32System> system, std::string path);
  ~Win32Device() override;

  bool connected() override { return true; }
  bool open() override;
  void close() override;
  bool write(std::vector<Byte> report, bool blocking) override;
  std::weak_ptr<IHardwareBus> bus() override;
  std::string path() override { return path_; }
  uint16_t pid() override;
  std::string name() override;
  int receiver_status() override { return 0; }
  int bus_type() override { return 0; }
  int device_index() override { return 0; }
  bool verify_connection_following_timeout() override;
  std::string physical_id() override;
  int piece() override;
  int pieces_needed() override;
  int report_size() override;

  // The body of the read thread.
  virtual void read_thread(std::shared_ptr<ReaderState> state, HidHandle handle);

  uint16_t usage_page();
  uint16_t usage();
  // Whether a read thread runs on the open handle now.
  bool reading() const;

 protected:
  bool on_subscribe(IHardwareDevice::Read* s) override;

 private:
  // The *_locked steps run under mutex_ and hand out the read thread they stopped, which
  // the caller joins once it let go of the mutex (a Read handler may be waiting for it).
  bool open_locked(std::thread& to_join);
  bool inspect_locked(platform::hid::Device& handle);
  void close_locked(std::thread& to_join);
  static void join_reader(std::thread& reader);
  void start_read_thread_locked();
  bool on_read_thread() const;
  int pieces_needed_locked() const;
  void produce_write(const std::vector<Byte>& report, ErrorCode err, uint32_t sys);

  const std::weak_ptr<Win32Bus> bus_;
  const std::shared_ptr<IWin32System> system_;
  const std::string path_;

  // Serialises open, close and the fields they set. Never held while joining the read
  // thread, nor taken by the read thread itself.
  mutable std::mutex mutex_;
  std::string name_;
  std::string physical_id_;
  uint16_t vid_ = 0, pid_ = 0, version_ = 0;
  uint16_t report_length_ = 0;
  uint16_t usage_ = 0, usage_page_ = 0;
  std::map<uint8_t, uint16_t> report_sizes_;
  HidHandle handle_;
  uint64_t notification_ = 0;  // 0: not registered
  bool open_ = false;
  bool inspected_ = false;

  std::thread reader_;
  std::shared_ptr<ReaderState> reader_state_;
  std::atomic<std::thread::id> reader_id_{};

  std::atomic<bool> read_wanted_{false};
  std::atomic<bool> destructed_{false};
  std::atomic<bool> removed_{false};
};

}  // namespace devio
