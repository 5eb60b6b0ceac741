// The mouse's real transport with a switch that takes the device away, as a wireless mouse
// out of range is: while away every write fails and the connection is found gone, so the
// library's commands fail with NotConnected. Everything else is relayed.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "devio/error_record.h"
#include "tests/support/relay_link.h"

namespace cattest {

class AwayLink : public arvex_test::RelayLink {
 public:
  static std::shared_ptr<AwayLink> over(std::shared_ptr<devio::IHardwareDevice> inner) {
    return std::shared_ptr<AwayLink>(new AwayLink(std::move(inner)));
  }

  std::atomic<bool> away{false};

  bool connected() override { return !away && RelayLink::connected(); }
  bool write(std::vector<devio::Byte> report, bool blocking) override {
    if (away) {
      devio::set_error(devio::WriteError);
      return false;
    }
    return RelayLink::write(std::move(report), blocking);
  }
  bool verify_connection_following_timeout() override {
    return !away && RelayLink::verify_connection_following_timeout();
  }

 private:
  explicit AwayLink(std::shared_ptr<devio::IHardwareDevice> inner) : RelayLink(std::move(inner)) {}
};

}  // namespace cattest
