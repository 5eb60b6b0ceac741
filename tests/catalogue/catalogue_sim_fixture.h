// The simulated mouse with every feature of the catalogue listed after its own, and the
// helpers the catalogue tests share: bytes written as hex, the mouse's last parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devio/feature.h"
#include "devio/features/icatalogue_feature.h"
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
};

}  // namespace cattest
