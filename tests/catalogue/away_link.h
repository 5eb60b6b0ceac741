// The mouse's real transport with a switch that takes the device away, as a wireless mouse
// out of range is: while away every write fails and the connection is found gone, so the
// library's commands fail with NotConnected. Everything else is relayed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "devio/error_record.h"
#include "devio/ihardware_device.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace cattest {

class AwayLink : public devio::IHardwareDevice,
                 public devio::Producer<devio::IHardwareDevice::Read>,
                 public devio::Producer<devio::IHardwareDevice::Write>,
                 public devio::Producer<devio::IHardwareDevice::Connect> {
 public:
  static std::shared_ptr<AwayLink> over(std::shared_ptr<devio::IHardwareDevice> inner) {
    return std::shared_ptr<AwayLink>(new AwayLink(std::move(inner)));
  }

  std::atomic<bool> away{false};

  bool connected() override { return !away && inner_->connected(); }
  bool open() override { return inner_->open(); }
  void close() override { inner_->close(); }
  bool write(std::vector<devio::Byte> report, bool blocking) override {
    if (away) {
      devio::set_error(devio::WriteError);
      return false;
    }
    return inner_->write(std::move(report), blocking);
  }
  std::weak_ptr<devio::IHardwareBus> bus() override { return inner_->bus(); }
  std::string path() override { return inner_->path(); }
  uint16_t pid() override { return inner_->pid(); }
  std::string name() override { return inner_->name(); }
  int receiver_status() override { return inner_->receiver_status(); }
  int bus_type() override { return inner_->bus_type(); }
  int device_index() override { return inner_->device_index(); }
  bool verify_connection_following_timeout() override {
    return !away && inner_->verify_connection_following_timeout();
  }
  int report_size() override { return inner_->report_size(); }

 protected:
  bool on_subscribe(Read*) override {
    return relay_.reads.subscribe(inner_, devio::Delivery::Immediate);
  }
  bool on_subscribe(Write*) override {
    return relay_.writes.subscribe(inner_, devio::Delivery::Immediate);
  }

 private:
  explicit AwayLink(std::shared_ptr<devio::IHardwareDevice> inner) : inner_(std::move(inner)) {
    relay_.reads.owner = this;
    relay_.writes.owner = this;
  }

  struct Relay {
    struct Reads : devio::Subscriber<Read> {
      void onRead(std::vector<devio::Byte> r, bool remap, unsigned e, unsigned n) override {
        owner->Producer<Read>::produce([=](Read* s) { s->onRead(r, remap, e, n); },
                                       "AwayLink::Read::onRead");
      }
      AwayLink* owner = nullptr;
    } reads;
    struct Writes : devio::Subscriber<Write> {
      void onWrite(std::vector<devio::Byte> r, devio::ErrorCode err, unsigned sys) override {
        owner->Producer<Write>::produce([=](Write* s) { s->onWrite(r, err, sys); },
                                        "AwayLink::Write::onWrite");
      }
      AwayLink* owner = nullptr;
    } writes;
  };

  // The relay goes first, while the real transport it unsubscribes from is still there.
  const std::shared_ptr<devio::IHardwareDevice> inner_;
  Relay relay_;
};

}  // namespace cattest
