// The mouse as a device behind a receiver sees it, for the parts of the engine that only
// such devices use (the late-answer workaround, link events): the real transport of the
// mouse on its cable, presented with bus type 1 and with the receiver's link events. The
// library has no receiver-attached transport of its own yet; this relays every operation
// and event of the real one and adds nothing but the bus type and linkAgain().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devio/ihardware_device.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace devtest {

class ReceiverLink : public devio::IHardwareDevice,
                     public devio::Producer<devio::IHardwareDevice::Read>,
                     public devio::Producer<devio::IHardwareDevice::Write>,
                     public devio::Producer<devio::IHardwareDevice::Connect>,
                     public std::enable_shared_from_this<ReceiverLink> {
 public:
  static std::shared_ptr<ReceiverLink> over(std::shared_ptr<devio::IHardwareDevice> inner) {
    return std::shared_ptr<ReceiverLink>(new ReceiverLink(std::move(inner)));
  }

  // The receiver reports the device linked again (as after it woke up).
  void linkAgain() {
    auto self = shared_from_this();
    Producer<Connect>::produce([self](Connect* s) { s->onConnect(self); },
                               "ReceiverLink::Connect::onConnect");
  }

  bool connected() override { return inner_->connected(); }
  bool open() override { return inner_->open(); }
  void close() override { inner_->close(); }
  bool write(std::vector<devio::Byte> report, bool blocking) override {
    return inner_->write(std::move(report), blocking);
  }
  std::weak_ptr<devio::IHardwareBus> bus() override { return inner_->bus(); }
  std::string path() override { return inner_->path(); }
  uint16_t pid() override { return inner_->pid(); }
  std::string name() override { return inner_->name(); }
  int receiver_status() override { return 0; }
  int bus_type() override { return kBehindReceiver; }
  int device_index() override { return 1; }
  bool verify_connection_following_timeout() override {
    return inner_->verify_connection_following_timeout();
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
  explicit ReceiverLink(std::shared_ptr<devio::IHardwareDevice> inner) : inner_(std::move(inner)) {
    relay_.reads.owner = this;
    relay_.writes.owner = this;
  }

  struct Relay {
    struct Reads : devio::Subscriber<Read> {
      void onRead(std::vector<devio::Byte> r, bool remap, unsigned e, unsigned n) override {
        owner->Producer<Read>::produce([=](Read* s) { s->onRead(r, remap, e, n); },
                                       "ReceiverLink::Read::onRead");
      }
      ReceiverLink* owner = nullptr;
    } reads;
    struct Writes : devio::Subscriber<Write> {
      void onWrite(std::vector<devio::Byte> r, devio::ErrorCode err, unsigned sys) override {
        owner->Producer<Write>::produce([=](Write* s) { s->onWrite(r, err, sys); },
                                        "ReceiverLink::Write::onWrite");
      }
      ReceiverLink* owner = nullptr;
    } writes;
  };

  // The relay goes first, while the real transport it unsubscribes from is still there.
  const std::shared_ptr<devio::IHardwareDevice> inner_;
  Relay relay_;
};

}  // namespace devtest
