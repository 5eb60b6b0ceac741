// The simulated HID backend: physical devices with several collections that tests and the
// --simulate path plug and unplug, several handles per path, reads that block until data,
// error, disconnect or stop, failure injection at every step, and introspection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "sim/hid/sim_device.h"

namespace sim {

class SimulatedHidBackend final : public platform::hid::Backend {
 public:
  // Where a fault strikes.
  enum class Step {
    Enumerate,
    Open,
    Attributes,
    Caps,
    ProductString,
    SerialNumber,
    ParentId,
    Read,
    Write,
    Subscribe
  };

  // Use create(): the backend hands out weak references to itself.
  static std::shared_ptr<SimulatedHidBackend> create();
  ~SimulatedHidBackend() override;

  // ---- Plugging ----
  // Plugs a device; its collections get fresh paths. Returns the plug id.
  uint64_t plug(std::shared_ptr<SimDevice> device);
  void unplug(uint64_t plugId);
  // Plug ids present now, in plug order.
  std::vector<uint64_t> plugs() const;
  // The plug id of the device's current plug, if it is plugged.
  std::optional<uint64_t> plugOf(const SimDevice& device) const;
  // Collection paths of a plug (also after it left), in collection order.
  std::vector<std::string> paths(uint64_t plugId) const;
  // The path of the plug's collection with that usage page and usage ("" if none).
  std::string pathOf(uint64_t plugId, uint16_t usagePage, uint16_t usage) const;

  // ---- Faults ----
  // The next `count` calls of `step` (on paths containing `pathFilter`) fail with
  // `error`.
  void failNext(Step step, uint32_t error, int count = 1, std::string pathFilter = {});
  // The next `count` writes (on matching paths) never complete: the writer gets
  // kErrorTimeout after its own time-out.
  void hangNextWrites(int count = 1, std::string pathFilter = {});
  void clearFaults();
  // Runs on the opening thread after every successful open (nullptr: nothing), to let a
  // test act at that moment.
  void setOpenHook(std::function<void(const std::string& path)> hook);
  // The handles open on the path now fail every read with `error` from here on, and say
  // that they failed for good, as a device node that broke; handles opened later work.
  void breakReads(const std::string& path, uint32_t error);

  // ---- Introspection ----
  int openHandles() const;
  int openHandles(const std::string& path) const;
  // Every output report written to the collection, in order (kept after unplug).
  std::vector<std::vector<uint8_t>> received(const std::string& path) const;
  // Input reports no collection of their plug carries (a model fault).
  int undeliverable() const;
  // Hot-plug subscriptions held now.
  size_t hotplugSubscribers() const;
  // Waits (real time, bounded) until the hot-plug thread has delivered everything
  // queued so far.
  bool waitHotplugIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // ---- platform::hid::Backend ----
  std::string name() const override { return "simulated"; }
  uint32_t enumerate(std::vector<platform::hid::CollectionInfo>& out) override;
  uint32_t open(const std::string& path, std::unique_ptr<platform::hid::Device>& out) override;
  uint32_t subscribe(platform::hid::HotplugCallback callback, uint64_t& id) override;
  void unsubscribe(uint64_t id) override;

  struct Handle;
  struct Core;

 private:
  SimulatedHidBackend();
  std::shared_ptr<Core> core_;
};

}  // namespace sim
