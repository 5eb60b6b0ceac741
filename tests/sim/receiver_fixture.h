// A simulated receiver (with the simulated mouse paired to it) on the simulated HID
// backend, a raw host on its collections, and the virtual clock, so that tests drive every
// time-out by hand. Requests are built here from the wire layouts, not by any host code.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_knobs.h"
#include "sim/receiver/simulated_receiver.h"
#include "tests/sim/raw_client.h"

namespace simtest {

using sim::SimulatedReceiver;
using HotplugKind = platform::hid::HotplugEvent::Kind;

// ---- Register protocol requests ----
inline Report getShort(uint8_t address, std::array<uint8_t, 3> p = {}) {
  return {0x10, 0xFF, 0x81, address, p[0], p[1], p[2]};
}
// A long get as hosts send it on the short collection.
inline Report getLong(uint8_t address, uint8_t p0 = 0) {
  return {0x10, 0xFF, 0x83, address, p0, 0, 0};
}
inline Report setShort(uint8_t address, std::array<uint8_t, 3> p) {
  return {0x10, 0xFF, 0x80, address, p[0], p[1], p[2]};
}
inline Report registerError(uint8_t index, uint8_t sub, uint8_t address, uint8_t code) {
  return {0x10, index, 0x8F, sub, address, code, 0};
}
// A feature protocol request to a paired device, with software id 2.
inline Report feature(uint8_t index, uint8_t featureIndex, uint8_t fn,
                      std::vector<uint8_t> p = {}) {
  Report r = {0x10, index, featureIndex, static_cast<uint8_t>(fn << 4 | 2)};
  r.insert(r.end(), p.begin(), p.end());
  r.resize(std::max<size_t>(r.size(), 7), 0);
  if (r.size() > 7) r[0] = 0x11;
  return r;
}

// ---- Bootloader frames ----
inline Report frame(uint8_t command, uint16_t address = 0, std::vector<uint8_t> data = {},
                    std::optional<uint8_t> size = std::nullopt) {
  Report r(33, 0);
  r[1] = command;
  r[2] = static_cast<uint8_t>(address >> 8);
  r[3] = static_cast<uint8_t>(address);
  r[4] = size.value_or(static_cast<uint8_t>(data.size()));
  std::copy_n(data.begin(), std::min<size_t>(data.size(), 28), r.begin() + 5);
  return r;
}
constexpr uint8_t kWindow = 0x80, kFlash = 0xD0, kWrite = 0xC0, kLeave = 0x70;
inline Report erase() {
  return frame(kFlash, 0, {0x00});
}
inline Report clearBuffer() {
  return frame(kFlash, 0, {0x02});
}
inline Report programAt(uint16_t address) {
  return frame(kFlash, address, {0x01});
}
inline Report check() {
  return frame(kFlash, 0, {0x03});
}

// A data line of an Intel HEX image inside the bootloader's window.
struct HexLine {
  uint16_t address = 0;
  std::vector<uint8_t> data;
};

// The data lines of `hex` that lie inside [start, end], in file order.
inline std::vector<HexLine> hexLines(const std::string& hex, uint16_t start, uint16_t end) {
  auto byte = [&](size_t at) {
    return static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16));
  };
  std::vector<HexLine> lines;
  for (size_t p = hex.find(':'); p != std::string::npos; p = hex.find(':', p + 1)) {
    const uint8_t type = byte(p + 7);
    if (type == 0x01) break;
    const uint8_t length = byte(p + 1);
    const uint16_t address = static_cast<uint16_t>(byte(p + 3) << 8 | byte(p + 5));
    if (address < start || address + length - 1 > end) continue;
    HexLine line{address, {}};
    for (size_t i = 0; i < length; ++i) line.data.push_back(byte(p + 9 + 2 * i));
    lines.push_back(std::move(line));
  }
  return lines;
}

class ReceiverFixture : public ::testing::Test {
 protected:
  ReceiverFixture() { platform::setClockForTesting(&clock); }
  ~ReceiverFixture() override {
    client.reset();
    hotplug.reset();
    receiver.reset();
    mouse.reset();
    backend.reset();  // unplugs everything and ends the models' threads
    platform::setClockForTesting(nullptr);
  }

  // Plugs a receiver with the mouse behind it. Unless `realTiming`, both answer without
  // latency (time-outs still run on the virtual clock).
  void start(sim::ReceiverSetup setup = {}, bool realTiming = false) {
    if (!realTiming) setup.faults.latency = std::chrono::microseconds(0);
    mouse = std::make_shared<sim::SimulatedMouse>();
    sim::MouseFaults mouseFaults;
    if (!realTiming) mouseFaults.latency = std::chrono::microseconds(0);
    mouse->setFaults(mouseFaults);
    receiver = std::make_shared<SimulatedReceiver>(setup.config, mouse);
    receiver->setFaults(setup.faults);
    backend->plug(receiver);
    backend->waitHotplugIdle();
    hotplug = std::make_unique<HotplugLog>(*backend);  // sees what follows only
    connect();
  }
  void start(std::string_view knobs, bool realTiming = false) {
    sim::ReceiverSetup setup;
    std::string error;
    ASSERT_TRUE(sim::parseReceiverKnobs(knobs, setup, &error)) << error;
    start(setup, realTiming);
  }

  // A raw host on every collection of the receiver's current plug.
  void connect() {
    client.reset();
    auto plug = backend->plugOf(*receiver);
    ASSERT_TRUE(plug.has_value()) << "the receiver is not plugged";
    client = std::make_unique<RawClient>(*backend, backend->paths(*plug));
  }

  uint16_t productId() {
    std::vector<platform::hid::CollectionInfo> list;
    backend->enumerate(list);
    return list.empty() ? 0 : list[0].attributes.productId;
  }

  // Waits for the receiver to leave (its collections' removals) and come back with
  // `arrivals` collections, then connects to it again. `seen` events were seen before.
  void expectReplug(size_t& seen, size_t removals, size_t arrivals) {
    auto events = hotplug->waitFor(seen + removals + arrivals);
    ASSERT_EQ(events.size(), seen + removals + arrivals);
    for (size_t i = 0; i < removals + arrivals; ++i) {
      EXPECT_EQ(events[seen + i].kind, i < removals ? HotplugKind::Removal : HotplugKind::Arrival);
    }
    seen += removals + arrivals;
    backend->waitHotplugIdle();
    connect();
  }

  Report ask(const Report& request) {
    if (request.size() == 33) {
      EXPECT_EQ(client->writeRaw(request), 0u);
      auto r = client->next();
      EXPECT_TRUE(r.has_value()) << "no answer";
      return r ? r->report : Report{};
    }
    return client->exchange(request);
  }

  // Sets register 0x00 bit 0: the receiver sends its wireless notifications.
  void enableNotifications() {
    EXPECT_EQ(ask(setShort(0x00, {0, 0x01, 0})), Report({0x10, 0xFF, 0x80, 0x00, 0, 0, 0}));
  }

  // The next report is the answer to `probe`: nothing else came before it.
  void expectNothingBefore(const Report& probe) {
    Report answer = ask(probe);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(Report(answer.begin() + 1, answer.begin() + 4),
              Report(probe.begin() + 1, probe.begin() + 4))
        << "another report came first";
  }

  platform::VirtualClock clock;
  std::shared_ptr<sim::SimulatedHidBackend> backend = sim::SimulatedHidBackend::create();
  std::shared_ptr<sim::SimulatedMouse> mouse;
  std::shared_ptr<SimulatedReceiver> receiver;
  std::unique_ptr<RawClient> client;
  std::unique_ptr<HotplugLog> hotplug;
};

}  // namespace simtest
