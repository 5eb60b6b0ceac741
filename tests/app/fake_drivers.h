// Drivers that record what the dialog asks of them. Tests report device events through
// the events the dialog attached, as the real drivers do.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"

namespace app_test {

// Each call counts in its own field, except that SendStartBlock and SendBlock share blocksSent and
// both return blocksSucceed. A test sets mouse and dfuLookup beforehand and reads the counters
// after.
struct FakeMouse : app::IMouseDriver {
  app::IMouseEvents* events = nullptr;
  bool mouse = false;
  bool dfuHeld = false;
  bool blocksSucceed = true;
  // The answer AcquireDfu gives once a mouse is present; only Held also marks DFU as held.
  app::DfuAccess dfuLookup = app::DfuAccess::Held;
  int enterBootloader = 0, dfuRestarts = 0, blocksSent = 0, configured = 0, connected = 0;
  int detached = 0, replays = 0;
  void Attach(app::IMouseEvents& e) override { events = &e; }
  void Detach() override {
    events = nullptr;
    ++detached;
  }
  void ConfigureLibrary() override { ++configured; }
  void Connect() override { ++connected; }
  void ReplayKnownDevices() override { ++replays; }
  void RunLoopDelivery() override {}
  bool HasMouse() const override { return mouse; }
  // Clears both flags, so HasDfu is false afterwards until AcquireDfu succeeds again.
  void ReleaseMouse() override { mouse = dfuHeld = false; }
  void EnterBootloader() override { ++enterBootloader; }
  // Without a mouse this returns Absent and leaves dfuHeld as it was. With a mouse and dfuLookup
  // set to anything other than Held, it returns that value and HasDfu becomes false.
  app::DfuAccess AcquireDfu() override {
    if (!mouse) return app::DfuAccess::Absent;
    dfuHeld = dfuLookup == app::DfuAccess::Held;
    return dfuLookup;
  }
  bool HasDfu() const override { return dfuHeld; }
  bool SendStartBlock(std::span<const uint8_t>) override {
    ++blocksSent;
    return blocksSucceed;
  }
  bool SendBlock(uint32_t, std::span<const uint8_t>) override {
    ++blocksSent;
    return blocksSucceed;
  }
  void SendDfuRestart(uint8_t) override { ++dfuRestarts; }
};

// RestoreAndDiscard always reports success, so a restore failure cannot be simulated with this
// fake.
struct FakeBackup : app::IProfileBackup {
  int taken = 0, restored = 0;
  void TakeAndStore() override { ++taken; }
  bool RestoreAndDiscard() override {
    ++restored;
    return true;
  }
};

struct FakeCompanion : app::ICompanion {
  int stopped = 0, restarted = 0;
  bool restartFlag = false;
  void Stop() override { ++stopped; }
  void SetRestart(bool r) override { restartFlag = r; }
  void RestartAndDeleteKey() override { ++restarted; }
};

// Describe and ReadFirmware answer only from the maps that AddReceiver and AddPairedMouse fill. An
// unknown handle gives nullopt. The other calls append their handle or path, in call order.
struct FakeReceiver : app::IReceiverDriver {
  app::IReceiverEvents* events = nullptr;
  std::map<app::EngineHandle, app::ReceiverSideDevice> devices;
  std::map<app::EngineHandle, app::ReceiverFirmware> firmware;
  std::vector<app::EngineHandle> announceOnStart;
  std::vector<app::EngineHandle> lockOpened, disconnected;
  std::vector<std::string> updates;
  int started = 0;
  int detached = 0;
  // Events are stored before any arrival is posted, so handlers can already call back. Each handle
  // in announceOnStart is posted once per Start, in vector order.
  void Start(app::IReceiverEvents& e) override {
    events = &e;
    ++started;
    for (auto h : announceOnStart) e.postReceiverSideArrival(h);
  }
  void Detach() override {
    events = nullptr;
    ++detached;
  }
  std::optional<app::ReceiverSideDevice> Describe(app::EngineHandle h) override {
    auto it = devices.find(h);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  std::optional<app::ReceiverFirmware> ReadFirmware(app::EngineHandle h) override {
    auto it = firmware.find(h);
    if (it == firmware.end()) return std::nullopt;
    return it->second;
  }
  void OpenPairingLock(app::EngineHandle h) override { lockOpened.push_back(h); }
  void DisconnectDevice(app::EngineHandle h) override { disconnected.push_back(h); }
  // The path is recorded even when startsJobs is false, so updates also lists refused requests.
  bool ForceUpdate(app::EngineHandle, const std::string& path) override {
    updates.push_back(path);
    return startsJobs;
  }

  // False: the engine starts nothing (a job still runs, or the receiver has left).
  bool startsJobs = true;

  // Uses the same three-field form that AddPairedMouse uses, here with parent 0 and false. A
  // handle added again overwrites its earlier entry.
  void AddReceiver(app::EngineHandle h, app::ReceiverFirmware fw,
                   app::ReceiverSideDevice::Kind kind = app::ReceiverSideDevice::Kind::Receiver) {
    devices[h] = {kind, 0, false};
    firmware[h] = fw;
  }
  // Adds no firmware entry, so ReadFirmware returns nullopt for this handle.
  void AddPairedMouse(app::EngineHandle h, app::EngineHandle parent) {
    devices[h] = {app::ReceiverSideDevice::Kind::Other, parent, true};
  }
};

// Collects the dialog's state sequence.
struct StateLog {
  // Only the target state of each transition is kept, in order, duplicates included.
  std::vector<app::DialogState> states;
  void Watch(app::CArvexDFUDlg& dialog) {
    dialog.SetStateObserver(
        [this](app::DialogState, app::DialogState to) { states.push_back(to); });
  }
  bool Reached(app::DialogState s) const {
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  int Count(app::DialogState s) const {
    return static_cast<int>(std::count(states.begin(), states.end(), s));
  }
  // True when `wanted` occurs in this order (not necessarily next to each other).
  bool InOrder(const std::vector<app::DialogState>& wanted) const {
    // Greedy subsequence match. For states [Check, Ready, Check, Failed] and wanted [Ready,
    // Failed], i reaches 2, so the result is true. An empty wanted list is always true.
    size_t i = 0;
    for (auto s : states) {
      if (i < wanted.size() && s == wanted[i]) ++i;
    }
    return i == wanted.size();
  }
};

}  // namespace app_test
