// The simulated mouse with every feature of the catalogue listed after its own, and the
// helpers the catalogue tests share: bytes written as hex, the mouse's last parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <atomic>

#include "devio/feature.h"
#include "devio/features/icatalogue_feature.h"
#include "devio/subscriber.h"
#include "sim/mouse/mouse_catalogue.h"
#include "tests/dfu/sim_mouse_fixture.h"

namespace cattest {

using devio::Byte;
using Bytes = std::vector<Byte>;

// "01 0A FF" as bytes.
inline Bytes H(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size() + 1;) {
    while (i < hex.size() && hex[i] == ' ') ++i;
    if (i >= hex.size()) break;
    out.push_back(static_cast<Byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}
inline Bytes T(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
inline std::string Hex(const Bytes& bytes) {
  std::string out;
  for (Byte b : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%s%02X", out.empty() ? "" : " ", b);
    out += text;
  }
  return out;
}

// `actual` starts with `expected` and has only zeros after it.
inline ::testing::AssertionResult StartsWithThenZeros(const Bytes& actual, const Bytes& expected) {
  bool ok = actual.size() >= expected.size() &&
            std::equal(expected.begin(), expected.end(), actual.begin());
  for (size_t i = expected.size(); ok && i < actual.size(); ++i) ok = actual[i] == 0;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got [" << Hex(actual) << "], want [" << Hex(expected) << "] then zeros";
}

// Counts the catalogue events of the features it subscribed to.
class EventCount : public devio::Subscriber<devio::ICatalogueFeature::Event> {
 public:
  void onCatalogueEvent(const devio::catalogue::EventSpec&, unsigned,
                        const devio::catalogue::Answer&) override {
    ++seen;
  }
  std::atomic<int> seen{0};
};

class CatalogueSimTest : public dfutest::SimMouseFixture {
 protected:
  static sim::MouseConfig CatalogueConfig() {
    sim::MouseConfig c = QuickConfig();
    c.catalogue.features = sim::kCatalogueFeatures;
    return c;
  }
  void Plug(sim::MouseConfig config = CatalogueConfig()) {
    PlugMouse(config);
    ASSERT_TRUE(FollowUntilMode(false));
  }
  template <class I = devio::ICatalogueFeature>
  std::shared_ptr<I> Feature(int id) {
    return devio::feature_as<I>(*Current(), id);
  }
  // The next answer of the mouse comes as a short report (3 result bytes).
  void NextAnswerShort() {
    sim::MouseFaults f;
    f.latency = std::chrono::microseconds(0);
    f.shortAnswer = 1;
    mouse_->setFaults(f);
  }
  Bytes LastParams(int id) { return mouse_->catalogue().lastParams(static_cast<uint16_t>(id)); }

  // A notification as a short report (3 parameter bytes), from the feature with that id.
  void SendShortNotification(int id, int function, Bytes bytes) {
    auto feature = Current()->feature_by_id(id);
    ASSERT_NE(feature, nullptr);
    Bytes report = {0x10, 0xFF, feature->index(), static_cast<Byte>(function << 4)};
    bytes.resize(3, 0);
    report.insert(report.end(), bytes.begin(), bytes.end());
    mouse_->sendUnsolicited(report);
  }
  // Waiting for something NOT to happen on the read thread: a marker notification sent
  // after it is read after it, so once the marker's event arrived, whatever the earlier
  // report raised has been raised. The dual platform feature's notification is the marker.
  void SendMarker() {
    auto platform = Feature(0x4530);
    ASSERT_NE(platform, nullptr);
    EventCount marker;
    ASSERT_TRUE(marker.subscribe(platform, devio::Delivery::Immediate));
    mouse_->notify(0x4530, 0, {1});
    ASSERT_TRUE(stack_->pump([&] { return marker.seen.load() > 0; }));
  }
};

}  // namespace cattest
