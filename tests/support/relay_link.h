// A transport that stands in front of a real one and relays every operation and every
// read and write event to and from it. Tests derive from it to change what one operation
// answers (a device taken away, a device presented as behind a receiver) and keep the rest.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devio/ihardware_device.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace arvex_test {

class RelayLink : public devio::IHardwareDevice,
                  public devio::Producer<devio::IHardwareDevice::Read>,
                  public devio::Producer<devio::IHardwareDevice::Write>,
                  public devio::Producer<devio::IHardwareDevice::Connect> {
 public:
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
  int receiver_status() override { return inner_->receiver_status(); }
  int bus_type() override { return inner_->bus_type(); }
  int device_index() override { return inner_->device_index(); }
  bool verify_connection_following_timeout() override {
    return inner_->verify_connection_following_timeout();
  }
  int report_size() override { return inner_->report_size(); }

 protected:
  explicit RelayLink(std::shared_ptr<devio::IHardwareDevice> inner) : inner_(std::move(inner)) {
    relay_.reads.owner = this;
    relay_.writes.owner = this;
  }

  bool on_subscribe(Read*) override {
    return relay_.reads.subscribe(inner_, devio::Delivery::Immediate);
  }
  bool on_subscribe(Write*) override {
    return relay_.writes.subscribe(inner_, devio::Delivery::Immediate);
  }

 private:
  struct Relay {
    struct Reads : devio::Subscriber<Read> {
      void onRead(std::vector<devio::Byte> r, bool remap, unsigned e, unsigned n) override {
        owner->Producer<Read>::produce([=](Read* s) { s->onRead(r, remap, e, n); },
                                       "RelayLink::Read::onRead");
      }
      RelayLink* owner = nullptr;
    } reads;
    struct Writes : devio::Subscriber<Write> {
      void onWrite(std::vector<devio::Byte> r, devio::ErrorCode err, unsigned sys) override {
        owner->Producer<Write>::produce([=](Write* s) { s->onWrite(r, err, sys); },
                                        "RelayLink::Write::onWrite");
      }
      RelayLink* owner = nullptr;
    } writes;
  };

  // The relay goes first, while the real transport it unsubscribes from is still there.
  const std::shared_ptr<devio::IHardwareDevice> inner_;
  Relay relay_;
};

}  // namespace arvex_test
