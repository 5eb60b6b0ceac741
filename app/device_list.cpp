/*
 * Lists the mouse and the receiver-side devices without updating anything: Lister answers the same
 * driver events the dialog does, starts both drivers, runs its own message loop until the events
 * settle or a limit passes, and keeps one entry per device it heard of. Mouse events arrive on
 * Run's thread; receiver events may come from any thread and are posted to loop_, so the listing
 * is touched only from Run's thread. ListingLines then words the result.
 */
#include "app/device_list.h"

#include <algorithm>
#include <chrono>

#include "app/message_loop.h"
#include "app/run_report.h"

namespace app {
namespace {

// The steady clock is used so that a change of the wall clock cannot shorten or stretch the settle
// and limit waits.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ListedDevice Device(const char* kind, std::string firmware, std::optional<bool> upToDate,
                    const char* description) {
  ListedDevice device;
  device.kind = kind;
  device.firmware = std::move(firmware);
  device.upToDate = upToDate;
  device.description = description;
  return device;
}

// Hears the drivers as the dialog would, and only writes down what they find.
class Lister : private IMouseEvents, private IReceiverEvents {
 public:
  explicit Lister(DialogDrivers drivers) : drivers_(drivers) {}

  DeviceListing Run(int64_t settleMs, int64_t limitMs) {
    // The event sink is attached before Connect, and receiver Start comes before
    // ReplayKnownDevices, so nothing the drivers report is missed.
    drivers_.mouse->Attach(*this);
    drivers_.mouse->ConfigureLibrary();
    drivers_.mouse->Connect();
    drivers_.receiver->Start(*this);
    drivers_.mouse->ReplayKnownDevices();

    const int64_t start = NowMs();
    int64_t lastActivity = start;
    while (true) {
      // Any task run counts as activity. With settleMs 500 and limitMs 5000, the loop ends 500 ms
      // after the last task, or at 5000 ms whichever comes first.
      if (loop_.RunReady() > 0) lastActivity = NowMs();
      const int64_t now = NowMs();
      if (now - lastActivity >= settleMs || now - start >= limitMs) break;
      // The wait lasts only until the nearer of the two deadlines.
      loop_.WaitForWork(std::min(settleMs - (now - lastActivity), limitMs - (now - start)));
    }
    const bool mouseListed = std::any_of(
        listing_.devices.begin(), listing_.devices.end(),
        [](const ListedDevice& d) { return d.kind == "mouse" || d.kind == "mouse-bootloader"; });
    // The placeholder entry has no firmware and no state, which ListingLines shows as firmware not
    // readable.
    if (drivers_.mouse->HasMouse() && !mouseListed) {
      // Held, but its firmware could not be read.
      Add(Device("mouse", "", std::nullopt, "the mouse on its cable"));
    }
    // Both drivers are detached before the listing is returned, while this object they report to
    // still exists.
    drivers_.mouse->Detach();
    drivers_.receiver->Detach();
    return listing_;
  }

 private:
  void Add(ListedDevice device) { listing_.devices.push_back(std::move(device)); }
  // Called before each mouse Add, so there is at most one entry of each mouse kind however often
  // the mouse is judged again.
  void RemoveKind(const std::string& kind) {
    std::erase_if(listing_.devices, [&](const ListedDevice& d) { return d.kind == kind; });
  }

  // ---- Mouse: on this thread, inside RunLoopDelivery and ReplayKnownDevices ----
  void postRunLoopSignal() override {
    loop_.PostTask([this] { drivers_.mouse->RunLoopDelivery(); });
  }
  // The lister never refuses a mouse; retry limits belong to the dialog.
  bool acceptsMouse() const override { return true; }
  void onMouseJudged(uint32_t, bool current) override {
    RemoveKind("mouse");
    Add(Device("mouse", drivers_.mouse->firmwareText(), current, "the mouse on its cable"));
  }
  void onVeskBootLoaderAttached() override {
    RemoveKind("mouse-bootloader");
    Add(Device("mouse-bootloader", "", false, "the mouse in its bootloader"));
  }
  void onVeskDetached() override {
    drivers_.mouse->ReleaseMouse();
    RemoveKind("mouse");
  }
  void onVeskBootLoaderDetached() override {
    drivers_.mouse->ReleaseMouse();
    RemoveKind("mouse-bootloader");
  }
  // Transfer events are ignored: the lister never starts an update.
  void onBootloaderEntryFailed() override {}
  void onNextBlockRequested(uint32_t) override {}
  void onImageComplete() override {}
  void onDfuError() override {}

  // ---- Receiver: any thread, handled on this one ----
  void postReceiverSideArrival(EngineHandle h) override {
    loop_.PostTask([this, h] { OnArrival(h); });
  }
  void postReceiverSideRemoval(EngineHandle h) override {
    loop_.PostTask([this, h] {
      std::erase_if(listing_.devices, [h](const ListedDevice& d) { return d.handle == h; });
    });
  }
  void postPairingLockClosed(EngineHandle) override {}
  void postReceiverUpdateProgress() override {}
  void postReceiverUpdateRunning() override {}
  void postReceiverUpdateFailed() override {}
  void postReceiverUpdateDone() override {}

  void OnArrival(EngineHandle h) {
    using Kind = ReceiverSideDevice::Kind;
    auto record = drivers_.receiver->Describe(h);
    if (!record) return;
    // A handle announced again replaces its earlier entry instead of adding a second one.
    std::erase_if(listing_.devices, [h](const ListedDevice& d) { return d.handle == h; });
    ListedDevice device;
    device.handle = h;
    if (record->kind == Kind::ReceiverBootloader) {
      device.kind = "receiver-bootloader";
      device.upToDate = false;
      device.description = "the receiver in its bootloader";
    } else if (record->kind == Kind::Receiver) {
      device.kind = "receiver";
      device.description = "the receiver";
      // An unreadable firmware leaves firmware empty and upToDate unset; a readable one is judged
      // on the version threshold alone, with none of the dialog's force or skip options.
      if (auto firmware = drivers_.receiver->ReadFirmware(h)) {
        device.firmware = RunReport::ReceiverFirmwareText(*firmware);
        device.upToDate = firmware->version() > kReceiverCurrentAbove;
      }
    } else {
      device.kind = "paired-device";
      device.parent = record->parent;
      device.description = record->namedAsMouse ? "the mouse, paired to the receiver"
                                                : "a device paired to the receiver";
    }
    Add(std::move(device));
  }

  DialogDrivers drivers_;
  MessageLoop loop_;
  DeviceListing listing_;
};

}  // namespace

// Only entries known to be out of date count; an unset state does not, while every bootloader
// entry does.
bool DeviceListing::anyOutOfDate() const {
  return std::any_of(devices.begin(), devices.end(),
                     [](const ListedDevice& d) { return d.upToDate == false; });
}

DeviceListing ListDevices(DialogDrivers drivers, int64_t settleMs, int64_t limitMs) {
  Lister lister(drivers);
  return lister.Run(settleMs, limitMs);
}

std::vector<std::string> ListingLines(const DeviceListing& listing) {
  std::vector<std::string> lines;
  for (const ListedDevice& d : listing.devices) {
    std::string line = d.kind + ": " + d.description;
    if (!d.firmware.empty()) line += ", firmware " + d.firmware;
    // Tests whether the state is known, not its value; the known value then picks the wording.
    if (d.upToDate) {
      line += *d.upToDate ? ", up to date" : ", needs the update";
    } else if (d.kind == "receiver" || d.kind == "mouse") {
      line += ", firmware not readable";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace app
