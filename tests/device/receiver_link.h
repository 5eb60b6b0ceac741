// The mouse as a device behind a receiver sees it, for the parts of the engine that only
// such devices use (the late-answer workaround, link events): the real transport of the
// mouse on its cable, presented with bus type 1 and with the receiver's link events. The
// library has no receiver-attached transport of its own yet; this relays every operation
// and event of the real one and adds nothing but the bus type and linkAgain().
#pragma once

#include <memory>

#include "tests/support/relay_link.h"

namespace devtest {

class ReceiverLink : public arvex_test::RelayLink,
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

  int receiver_status() override { return 0; }
  int bus_type() override { return kBehindReceiver; }
  int device_index() override { return 1; }

 private:
  explicit ReceiverLink(std::shared_ptr<devio::IHardwareDevice> inner)
      : RelayLink(std::move(inner)) {}
};

}  // namespace devtest
