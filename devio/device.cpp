// Device: construction, teardown and the plain accessors.
#include "devio/device.h"

#include "devio/device_log.h"
#include "devio/ihardware_bus.h"
#include "devio/ireceiver.h"

namespace devio {

LogContext& device_log() {
  static LogContext context("Device");
  return context;
}

Device::Device(std::weak_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareDevice> hwdev)
    : hwdev_(std::move(hwdev)), manager_(std::move(manager)) {
  timings_.answer_timeout_ms = hwdev_->default_timeout();
  DEVIO_LOG(device_log(), kLogDebug, "Device::Device()");
}

Device::~Device() {
  DEVIO_LOG(device_log(), kLogDebug, "Device::~Device() enter");
  // The transport's read thread must be done with this object before its members go.
  Subscriber<IHardwareDevice::Read>::unsubscribe(hwdev_);
  Subscriber<IHardwareDevice::Write>::unsubscribe(hwdev_);
  Subscriber<IHardwareDevice::Connect>::unsubscribe(hwdev_);
  for (auto* timer : {&deactivation_timer_, &cache_write_timer_, &fw_check_timer_}) {
    if (*timer) (*timer)->stop();
  }
  // Answers learnt since the last write would be lost with the device.
  if (cache_dirty()) perform_cache_write();
  if (named_mutex_) named_mutex_->close();
  DEVIO_LOG(device_log(), kLogDebug, "Device::~Device() exit");
}

void Device::set_timings(const DeviceTimings& timings) {
  std::lock_guard lock(timings_mutex_);
  timings_ = timings;
}

DeviceTimings Device::timings() {
  std::lock_guard lock(timings_mutex_);
  return timings_;
}

std::shared_ptr<IReceiver> Device::receiver() {
  return std::dynamic_pointer_cast<IReceiver>(hwdev_->bus().lock());
}

std::string Device::fw_info() {
  std::lock_guard lock(load_mutex_);
  return fw_info_;
}

}  // namespace devio
