// The receiver's answers and notifications (and those of the devices paired to it, which it
// forwards) are outside input: a faulty receiver, a hostile one, or another program on the
// same collections can send anything. This target plugs a receiver whose answers come from
// the input into a receiver update engine, lets it enumerate, read the receiver, scan for
// paired devices and take their notifications, and then runs what the tool asks of it:
// device records, the pairing lock, unpairing and the firmware identity again.
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "engine/device.h"
#include "engine/engine.h"
#include "engine/enumerator.h"
#include "fuzz/support/sandbox.h"
#include "fuzz/support/scripted_device.h"
#include "platform/usb_ids.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/simulated_receiver.h"

namespace {

using std::chrono::milliseconds;

platform::hid::Caps receiverCollection(uint16_t usage, uint8_t id, uint16_t length) {
  // One input button capability carrying the report id (which the engine reads), and the
  // output as one value capability, as the receiver describes itself.
  platform::hid::Caps caps = sim::vendorCollection(0xFF00, usage, id, length);
  platform::hid::ButtonCap in;
  in.reportId = id;
  in.usagePage = 0xFF00;
  in.usage = usage;
  caps.inputValueCaps.clear();
  caps.inputButtonCaps = {in};
  return caps;
}

sim::DeviceDescription receiverDescription() {
  sim::DeviceDescription d;
  d.vendorId = platform::usb_ids::kVendorId;
  d.productId = platform::usb_ids::kReceiverPid;
  d.version = 0x3902;
  d.product = "Arvex Tessaro Receiver";
  d.serial = "8A3C5E01";
  d.collections = {receiverCollection(1, 0x10, 7), receiverCollection(2, 0x11, 20)};
  return d;
}

engine::Timing shortTiming() {
  engine::Timing t;
  t.responseWait = milliseconds(10);
  t.contentionWait = milliseconds(0);
  t.busyRetryDelay = milliseconds(1);
  t.retries = 1;
  t.performanceCounter = false;           // every matching answer is taken at once
  t.scanRetryPeriod = milliseconds(100);  // beyond any answer of the recording: no retry there
  t.scanRetries = 1;
  t.enumerationWait = milliseconds(200);
  return t;
}

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  bool enumerated = false;
  std::vector<ROVA_HANDLE> arrived;

  static int Callback(void* context, ROVA_HANDLE handle, ROVA_EVENT event, uint32_t) {
    auto* self = static_cast<Events*>(context);
    {
      std::lock_guard lock(self->mutex);
      if (event == ROVA_EVT_ENUMERATIONCOMPLETE) self->enumerated = true;
      if (event == ROVA_EVT_DEVICE_ARRIVAL) self->arrived.push_back(handle);
    }
    self->changed.notify_all();
    return 0;
  }
};

const std::vector<arvex_fuzz::ReportKind> kKinds = {{0x10, 7}, {0x11, 20}};

// The tool's conversation with one receiver: the engine enumerates it and its paired
// devices, then each device is read again, its pairing lock opened and closed, and each
// paired device unpaired.
void converse(const std::shared_ptr<sim::SimDevice>& model) {
  auto backend = sim::SimulatedHidBackend::create();
  backend->plug(model);
  backend->waitHotplugIdle();
  Events events;
  {
    engine::Engine engine(engine::Engine::Options{backend, shortTiming()});
    if (engine.Initialize(&Events::Callback, &events) != ROVA_SUCCESS) std::abort();
    {
      std::unique_lock lock(events.mutex);
      events.changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.enumerated; });
    }
    for (ROVA_HANDLE handle : engine.Devices().CollectHandles()) {
      ROVA_DEVICE_INFO info{};
      engine.Devices().GetDeviceInfo(handle, info);
      engine::DeviceRef device = engine.Devices().Find(handle);
      if (!device) continue;
      device->ReadFirmwareInfo();
      device->OpenPairingLock(30);
      device->OpenPairingLock(0);
      device->Unpair();
    }
    if (auto plug = backend->plugOf(*model)) backend->unplug(*plug);
  }
}

// Writes a seed from the simulated receiver's own answers, with the simulated mouse paired.
void recordSeed(const std::string& folder) {
  sim::ReceiverConfig config;
  auto mouse = std::make_shared<sim::SimulatedMouse>();
  sim::MouseFaults mouseFaults;
  mouseFaults.latency = std::chrono::microseconds(0);
  mouse->setFaults(mouseFaults);
  auto receiver = std::make_shared<sim::SimulatedReceiver>(config, mouse);
  sim::ReceiverFaults faults;
  faults.latency = std::chrono::microseconds(0);
  receiver->setFaults(faults);
  auto proxy = std::make_shared<arvex_fuzz::RecordingProxy>(receiver, kKinds);
  converse(proxy);
  const std::vector<uint8_t> seed = proxy->script();
  std::ofstream(folder + "/receiver-and-mouse", std::ios::binary)
      .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arvex_fuzz::enterSandbox();
  if (const char* folder = std::getenv("ARVEX_FUZZ_RECORD")) {
    recordSeed(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto receiver =
      std::make_shared<arvex_fuzz::ScriptedDevice>(receiverDescription(), kKinds, data, size);
  converse(receiver);
  receiver->finish();
  return 0;
}
