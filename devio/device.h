// The library's object for one device that speaks the vendor protocols, on top of one
// report transport. Its protocol engine (device_engine.cpp) exchanges commands under the
// system-wide device lock, classifies every report that arrives, handles software ids,
// pings, retries, the response cache and the receiver workaround. Its lifecycle
// (device_lifecycle.cpp) follows the transport's connects and claims the configuration
// cookie; device_features.cpp discovers the features and checks the firmware identity.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/feature.h"
#include "devio/idevice.h"
#include "devio/idevice_manager.h"
#include "devio/ifeature0020_config_change.h"
#include "devio/ihardware_device.h"
#include "devio/itimer.h"
#include "devio/named_mutex.h"
#include "devio/producer.h"
#include "devio/subscriber.h"
#include "devio/timer.h"
#include "platform/clock.h"

namespace devio {

// The waits and pauses of one device. The defaults are the product's; tests shorten them.
// Byte-wise order of reports, the same as std::vector's own. Spelled out because g++ 12
// cannot see the bound of the memcmp behind vector's <=> once the map's insert is inlined
// and warns of an overread that cannot happen (-Wstringop-overread).
struct ReportLess {
  bool operator()(const std::vector<Byte>& a, const std::vector<Byte>& b) const noexcept;
};
// Answers by command, both with the software id nibble set to the cache's stand-in.
using ResponseCache = std::map<std::vector<Byte>, std::vector<Byte>, ReportLess>;

struct DeviceTimings {
  int answer_timeout_ms = 3000;    // wait for one answer
  int retries = 10;                // a command makes retries + 1 attempts
  int ping_pause_base_ms = 10;     // pause before a retry ping: base << attempt ...
  int ping_pause_spread_ms = 500;  // ... plus a random part below this
  int connect_deferral_ms = 1000;  // a connect this soon after a report is deferred
  int deactivation_delay_ms = 5000;
  int cache_write_delay_ms = 10000;
};

class Device : public IDevice,
               public Producer<IDevice::Report>,
               public Producer<IDevice::WriteReport>,
               public Producer<IDevice::Connect>,
               public Producer<IDevice::ConfigChange>,
               public Subscriber<IHardwareDevice::Read>,
               public Subscriber<IHardwareDevice::Write>,
               public Subscriber<IHardwareDevice::Connect>,
               public Subscriber<IDeviceManager::ActiveChanged>,
               public Subscriber<ITimer::TimerEvent>,
               public std::enable_shared_from_this<Device> {
 public:
  // Timer ids.
  static constexpr int kDeactivationTimer = 0;
  static constexpr int kCacheWriteTimer = 1;
  static constexpr int kFwCheckTimer = 2;

  Device(std::weak_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareDevice> hwdev);
  ~Device() override;

  // ---- IDevice ----
  bool initDevice(std::shared_ptr<IDeviceManager> manager) override;
  void uninitDevice() override;
  bool connected() override;
  bool removed() override { return removed_.load(); }
  int bus_type() override { return hwdev_->bus_type(); }
  int transport_type() override { return hwdev_->bus_type(); }
  int device_index() override { return hwdev_->device_index(); }
  std::shared_ptr<IReceiver> receiver() override;
  std::string path() override { return hwdev_->path(); }
  uint16_t pid() override { return hwdev_->pid(); }
  std::string name() override { return hwdev_->name(); }
  unsigned swid() override;
  int receiver_status() override { return hwdev_->receiver_status(); }
  bool set_configured(std::shared_ptr<Feature> feature) override;
  bool configured() override;
  bool register_pending_change(std::shared_ptr<Feature> feature) override;
  bool has_pending_changes() override;
  bool shutdown() override;
  void forget() override;
  std::weak_ptr<IDeviceManager> manager() override { return manager_; }
  std::shared_ptr<Feature> feature_by_id(int id) override;
  std::vector<std::shared_ptr<Feature>> features() override;
  bool sendCommand(const std::vector<Byte>& report, bool blocking) override;
  bool sendSynchronousCommand(const std::vector<Byte>& command, std::vector<Byte>& response,
                              int use_cache,
                              const std::vector<unsigned>& compare_positions) override;
  void abandon() override;
  bool retry_load_feature_root() override;
  int hardware_query() override { return hwdev_->hardware_query(); }
  void confirm_configuration() override;

  // lo plus the C library generator's next value modulo (hi - lo + 1).
  virtual unsigned random(unsigned lo, unsigned hi);

  // ---- Beyond the interface ----
  std::shared_ptr<IHardwareDevice> hardware_device() const { return hwdev_; }
  // Whether the application's session is active, as this device last heard it.
  bool active() const { return active_.load(); }
  // The firmware identity string ("0MPM03030021" + unit id), empty before it was read.
  std::string fw_info();
  uint16_t cookie() const { return cookie_.load(); }
  uint16_t foreign_cookie() const { return foreign_cookie_.load(); }
  bool device_unowned_but_dirty() const { return device_unowned_but_dirty_.load(); }
  bool brb_active() const { return brb_active_.load(); }  // the late-answer workaround is on
  // Whether the response cache holds entries / changed since it was last saved.
  size_t response_cache_size();
  bool cache_dirty();
  // The response cache as the feature cache file stores it, and back.
  ResponseCache response_cache();
  void set_response_cache(ResponseCache cache);
  void clear_cache_dirty();

  // ---- Feature cache file (device_cache.cpp) ----
  // Gives the device the folder of its feature cache file and loads the file from there.
  void set_persistent_data_directory(std::string directory);
  std::string persistent_data_directory();
  // The device's feature cache file; empty without a data directory.
  std::string cache_file_name();
  void perform_cache_read();
  void perform_cache_write();

  void set_timings(const DeviceTimings& timings);
  DeviceTimings timings();

  // ---- Event handlers ----
  void onRead(std::vector<Byte> report, bool remap_index, unsigned error, unsigned length) override;
  void onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) override;
  void onConnect(std::shared_ptr<IHardwareDevice> device) override;
  void onDisconnect(std::shared_ptr<IHardwareDevice> device) override;
  void onActiveChanged(bool active) override;
  void onTimerEvent(int timer_id) override;

 protected:
  // Producer hooks: a WriteReport subscriber makes the device follow the transport's
  // writes; a Connect subscriber makes it follow the transport's connects.
  bool on_subscribe(IDevice::WriteReport* s) override;
  bool on_subscribe(IDevice::Connect* s) override;

 private:
  friend class DeviceTestAccess;
  using Key = std::vector<Byte>;

  // ---- Engine (device_engine.cpp) ----
  IDevice::ReportType classify(std::vector<Byte>& report, bool remap_index);
  bool sendSynchronousCommandWithoutRetry(const std::vector<Byte>& command,
                                          std::vector<Byte>& response,
                                          const std::vector<unsigned>& positions, bool is_command);
  // One exchange, with the device lock held and the read lock not.
  bool exchange(const std::vector<Byte>& command, std::vector<Byte>& response,
                const std::vector<unsigned>& positions, bool is_command);
  bool ping(const std::vector<Byte>& command);
  unsigned switch_swid_if_requested();
  void report_write_outcome(ErrorCode err, unsigned sys = 0);
  bool fail_exchange(ErrorCode err, unsigned sys = 0, const char* str = nullptr);
  bool cache_lookup(const std::vector<Byte>& command, std::vector<Byte>& response);
  void cache_store(const std::vector<Byte>& command, const std::vector<Byte>& answer);
  void pause_ms(int ms);
  bool has_features();
  std::shared_ptr<Feature> feature_at(Byte index);
  void mark_report_time();

  // ---- Lifecycle (device_lifecycle.cpp) ----
  bool start();
  bool ensure_read_subscription();
  void process_connect();
  void process_disconnect();
  void deactivate();
  void tell_features_configuration_lost(const char* why);
  std::shared_ptr<IFeature0020ConfigChange> config_feature();

  // ---- Features (device_features.cpp) ----
  bool load_feature_root(bool retry);
  std::shared_ptr<Feature> load_feature(int id, int use_cache);
  bool load_features();
  bool load_fwinfo(bool cache_had_entries);
  // Whether the cache file loaded last was written for the identity its own answers give
  // (true when none was loaded); one that was not is forgotten with everything cached.
  bool cache_file_agrees(const std::string& identity);
  std::string read_fwinfo(bool cached);
  bool do_fwcheck();
  // The feature object for (id, index): the one already known there when its id is the
  // same, so that objects the application holds stay valid; otherwise a new one.
  std::shared_ptr<Feature> reuse_or_create(int id, Byte index);
  void store_feature(Byte index, const std::shared_ptr<Feature>& feature);

  const std::shared_ptr<IHardwareDevice> hwdev_;
  std::weak_ptr<IDeviceManager> manager_;

  // Features by index; non-empty means the device speaks Qorp 2.0.
  std::mutex features_mutex_;
  std::map<Byte, std::shared_ptr<Feature>> features_;
  // Objects dropped by forget(), taken back when a reload finds the same id at the index.
  std::map<Byte, std::shared_ptr<Feature>> forgotten_;

  // Held for a whole exchange: the fields below belong to one exchange at a time.
  std::mutex exchange_mutex_;
  // Exchange state, guarded by read_mutex_.
  std::mutex read_mutex_;
  std::condition_variable read_cv_;
  std::vector<Byte> current_command_;
  std::vector<unsigned> current_positions_;
  std::vector<Byte> previous_command_;
  std::vector<unsigned> previous_positions_;
  std::vector<Byte> response_;
  bool readCompleted_ = true;
  // "brb": the workaround for receivers that deliver an answer one command late (the
  // previous command's answer arrives while the next one waits).
  bool brb_initiated_ = false;  // the last exchange was completed by such a late answer

  std::mutex timings_mutex_;
  DeviceTimings timings_;

  std::atomic<bool> abandoned_{false};
  std::atomic<bool> removed_{false};
  std::atomic<bool> active_{true};
  std::mutex pause_mutex_;  // retry pauses end early on abandon()
  std::condition_variable pause_cv_;

  // Software id.
  std::mutex swid_mutex_;
  std::atomic<unsigned> swid_current_{0};
  std::atomic<bool> swid_switch_requested_{false};
  std::array<int, 16> swid_stamps_{};
  int swid_stamp_counter_ = 0;

  std::atomic<bool> need_ping_{false};
  std::atomic<bool> fwcheck_before_send_{false};

  std::mutex cache_mutex_;
  ResponseCache response_cache_;
  bool cache_dirty_ = false;
  std::string data_directory_;   // guarded by cache_mutex_
  std::string cache_file_fw_;    // the label of the file loaded last; guarded by cache_mutex_
  std::mutex cache_file_mutex_;  // one read or write of the file at a time

  std::atomic<int64_t> last_report_time_ns_{0};

  std::atomic<bool> brb_enabled_{false};  // "brb" workaround allowed (behind a receiver)
  std::atomic<bool> brb_active_{false};   // switched on: a flush follows every command

  std::unique_ptr<NamedMutex> named_mutex_;  // opened by initDevice

  // ---- Lifecycle state ----
  std::recursive_mutex lifecycle_mutex_;  // subscriptions, start and the feature lists
  // Atomic so that the command path checks them without the lifecycle lock, which must
  // never be taken under the read lock (the classifier takes the read lock under the
  // transport's subscriber lock, which subscribing takes under the lifecycle lock).
  std::atomic<bool> started_{false};
  std::atomic<bool> read_subscribed_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> receiver_prepared_{false};
  std::atomic<bool> device_unowned_but_dirty_{false};
  std::atomic<uint16_t> cookie_{0};
  std::atomic<uint16_t> foreign_cookie_{0};
  std::vector<std::shared_ptr<Feature>> configured_features_;
  std::vector<std::shared_ptr<Feature>> pending_features_;
  std::shared_ptr<Timer> deactivation_timer_;
  std::shared_ptr<Timer> cache_write_timer_;
  std::shared_ptr<Timer> fw_check_timer_;

  // ---- Feature loading and firmware identity, guarded by load_mutex_ ----
  std::recursive_mutex load_mutex_;
  int root_state_ = 0;  // 0 not tried, 1 not Qorp 2.0, 2 root loaded
  std::atomic<bool> all_features_loaded_{false};
  std::string fw_info_;
  int active_entity_ = 0;
  bool in_fwcheck_ = false;
};

}  // namespace devio
