// The mouse's further features on the wire: the catalogue model answers, the mouse frames.
#include <algorithm>

#include "sim/mouse/simulated_mouse.h"

namespace sim {

// Searches the table of the current mode, so the same feature can sit at another index, or be
// missing (-1), after the mouse switches between normal mode and the bootloader.
int SimulatedMouse::indexOf(uint16_t feature) const {
  const auto& table = features();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const FeatureEntry& f) { return f.id == feature; });
  return it == table.end() ? -1 : static_cast<int>(it - table.begin());
}

SimulatedMouse::Answers SimulatedMouse::answerCatalogue(const Report& cmd, uint8_t fn,
                                                        const std::vector<uint8_t>& p) {
  // answer() has already checked cmd[2] against the table size before dispatching here, so the
  // lookup is in range; the model works by feature id, not by index.
  const uint16_t id = features()[cmd[2]].id;
  CatalogueModel::Result r = catalogue_.answer(id, fn, p);
  if (r.error != 0) return fail(cmd, r.error);
  // The answer is built before the restart is scheduled: leaveAndReturn only queues the unplug for
  // a later worker action after leaveDelay, so the caller still sends this answer first.
  Answers out = ok(cmd, r.bytes);
  if (r.restart) leaveAndReturn(true);
  return out;
}

// Returns a copy taken under the lock, so tests read a snapshot that later commands do not change.
CatalogueModel SimulatedMouse::catalogue() const {
  std::lock_guard<std::mutex> lock(m_);
  return catalogue_;
}

// The battery is stored under the lock and announced outside it, because notify takes m_ itself.
// The voltage goes big-endian, so 3900 mV (0x0F3C) is sent as 0x0F, 0x3C.
void SimulatedMouse::setBattery(const MouseBattery& battery) {
  const uint16_t mv = battery.millivolts;
  {
    std::lock_guard<std::mutex> lock(m_);
    catalogue_.setBattery(battery);
  }
  notify(0x1000, 0, {battery.level, battery.nextLevel, battery.status});
  notify(0x1001, 0,
         {static_cast<uint8_t>(mv >> 8), static_cast<uint8_t>(mv), battery.voltageFlags, 0});
}

void SimulatedMouse::notify(uint16_t feature, uint8_t fn, std::vector<uint8_t> payload) {
  std::lock_guard<std::mutex> lock(m_);
  const int index = indexOf(feature);
  // Nothing is sent when the feature is not in the current mode's table.
  if (index < 0) return;
  // The plug is captured now, so emit drops the report if the mouse was unplugged or plugged again
  // before the latency passed.
  const uint64_t plug = plugId_;
  Report report = notification(static_cast<uint8_t>(index), fn, payload);
  scheduleAfterLatency([this, plug, report] { emit(plug, report, false); });
}

void SimulatedMouse::answerOtherProgram(uint16_t feature, uint8_t fn, uint8_t swid,
                                        std::vector<uint8_t> payload) {
  std::lock_guard<std::mutex> lock(m_);
  const int index = indexOf(feature);
  if (index < 0) return;
  const uint64_t plug = plugId_;
  Report report = notification(static_cast<uint8_t>(index), fn, payload);
  // Puts swid in the low nibble where the notification had software id 0; for example, fn 2 with
  // swid 0x1A gives 0x2A.
  report[3] = static_cast<uint8_t>(fn << 4 | (swid & 0x0F));
  scheduleAfterLatency([this, plug, report] { emit(plug, report, false); });
}

}  // namespace sim
