// The mouse's answers and notifications are outside input: a faulty or hostile device (or
// another program on the same collections) can send anything. This target plugs a device
// whose answers come from the input into the device library as the tool builds it, lets
// the library discover its features, and then asks what the tool asks: firmware identity
// and its judgement, name, the DFU features, the LEDs and the on-board profiles, and the
// profile backup's full read and write-back.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "app/drivers/devio_profile_backup.h"
#include "app/drivers/mouse_version.h"
#include "devio/feature.h"
#include "devio/features/ifeature00c0_dfu_control.h"
#include "devio/features/ifeature00c1_dfu_control.h"
#include "devio/features/ifeature00c2_dfu_control.h"
#include "devio/features/ifeature00d0_dfu.h"
#include "devio/features/ifeature1300_led_control.h"
#include "devio/features/ifeature8100_onboard_profiles.h"
#include "devio/ifeature0003_firmware_info.h"
#include "devio/ifeature0005_device_name_type.h"
#include "fuzz/support/sandbox.h"
#include "fuzz/support/scripted_device.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/support/sim_stack.h"

namespace {

using namespace devio;
using std::chrono::milliseconds;

sim::DeviceDescription mouseDescription() {
  sim::DeviceDescription d;
  d.vendorId = platform::usb_ids::kVendorId;
  d.productId = platform::usb_ids::kMousePid;
  d.version = 0x0302;
  d.product = "Arvex Tessaro";
  d.serial = "A7E0-5A-17-C0-DE";
  d.collections = {sim::vendorCollection(0xFF00, 1, 0x10, 7),
                   sim::vendorCollection(0xFF00, 2, 0x11, 20)};
  return d;
}

void firmwareIdentity(IDevice& device) {
  auto f = feature_as<IFeature0003FirmwareInfo>(device, IFeature0003FirmwareInfo::kId);
  if (!f) return;
  int count = 0;
  uint32_t unit = 0;
  uint16_t transport = 0, pid1 = 0, pid2 = 0, pid3 = 0;
  Byte ext = 0;
  if (f->GetEntityCount(&count, &unit, &transport, &pid1, &pid2, &pid3, &ext, 0)) {
    for (int i = 0; i < std::min(count, 4); ++i) {
      int type = 0;
      std::string prefix, version, build;
      Byte rdnf = 0;
      std::vector<Byte> extra;
      if (f->GetFwInfo(i, &type, &prefix, &version, &build, &rdnf, &extra, 0)) {
        (void)app::ParseMouseVersion(version);
      }
    }
  }
  std::string text;
  if (f->GetFwFormattedVersion(&text)) (void)app::ParseMouseVersion(text);
  std::string prefix;
  uint16_t bcdVersion = 0, bcdBuild = 0;
  Byte rdnf = 0;
  std::vector<Byte> extra;
  if (f->GetFwInfoByType(1, &prefix, &bcdVersion, &bcdBuild, &rdnf, &extra)) {
    (void)app::MouseFirmwareCurrent(uint32_t{bcdVersion} << 16 | bcdBuild, bcdBuild);
  }
  uint32_t model = 0;
  f->GetModelId(&model);
}

void nameAndType(IDevice& device) {
  auto f = feature_as<IFeature0005DeviceNameType>(device, IFeature0005DeviceNameType::kId);
  if (!f) return;
  int count = 0, type = 0;
  std::string name;
  f->GetCount(&count);
  f->GetDeviceName(&name);
  f->GetDeviceType(&type);
}

void dfu(IDevice& device) {
  if (auto f = feature_as<IFeature00c2DFUControl>(device, IFeature00c2DFUControl::kId)) {
    bool flag = false;
    f->GetDFUState(&flag);
    f->EnterDFU(1, 0);
  }
  if (auto f = feature_as<IFeature00c1DFUControl>(device, IFeature00c1DFUControl::kId)) {
    int state = 0;
    f->GetDFUState(&state);
  }
  if (auto f = feature_as<IFeature00c0DFUControl>(device, IFeature00c0DFUControl::kId)) {
    f->EnterDFU();
  }
  if (auto f = feature_as<IFeature00d0DFU>(device, IFeature00d0DFU::kId)) {
    const std::vector<Byte> block(16, 0x5A);
    int status = 0;
    std::vector<Byte> result;
    f->DFUStart(block, &status, &result);
    f->DFUSendPacket(1, block);
    f->DFURestart(0);
  }
}

void lightsAndProfiles(IDevice& device) {
  if (auto f = feature_as<IFeature1300LEDControl>(device, IFeature1300LEDControl::kId)) {
    int count = 0;
    bool sw = false;
    f->HasSWControl(&sw);
    if (f->GetLEDCount(&count)) {
      for (int i = 0; i < std::min(count, 4); ++i) {
        IFeature1300LEDControl::LEDInfo info;
        int state = 0, second = 0, value = 0, nv = 0;
        bool flag = false;
        if (f->GetLEDInfo(i, &info)) {
          (void)led_type_text(info.type);
          (void)led_capabilities_text(info.capabilities);
          (void)led_nv_capabilities_text(info.nvCapabilities);
        }
        f->GetLEDState(i, &state, &second, &flag, &value);
        f->GetNvConfig(i, &nv);
      }
    }
  }
  if (auto f = feature_as<IFeature8100OnboardProfiles>(device, IFeature8100OnboardProfiles::kId)) {
    IFeature8100OnboardProfiles::OnboardProfilesInfo info;
    bool onboard = false;
    ProfileId profile{};
    int resolution = 0;
    std::vector<Byte> bytes;
    f->GetOnboardProfilesInfo(&info);
    f->IsOnboardMode(&onboard);
    f->GetActiveProfile(&profile);
    f->GetActiveProfileResolution(&resolution);
    f->ReadData(0, 0, &bytes);
  }
}

// The tool's conversation with one device: the library finds it and its features, then the
// tool asks what it asks of a mouse. `device` is the model on the bus; false when the
// library announced no device.
void converse(std::shared_ptr<sim::SimDevice> model, uint16_t productId,
              const std::function<bool()>& gone) {
  auto stack = std::make_unique<arvex_test::SimStack>();
  // Short waits: a silent step of the script costs one answer time-out. Random numbers
  // (ping bytes, cookies) are fixed, so that an input replays the same conversation.
  stack->timings.answer_timeout_ms = 10;
  stack->timings.retries = 1;
  stack->timings.ping_pause_base_ms = 0;
  stack->timings.ping_pause_spread_ms = 0;
  stack->timings.connect_deferral_ms = 0;
  stack->rng = [](unsigned lo, unsigned hi) { return lo + (hi - lo) / 2; };
  stack->manager()->swid(12);
  stack->backend()->plug(model);
  stack->start();
  std::shared_ptr<IDevice> device;
  stack->pump(
      [&] {
        device = stack->device(productId);
        return device != nullptr || gone();
      },
      milliseconds(5000));
  if (device) {
    firmwareIdentity(*device);
    nameAndType(*device);
    lightsAndProfiles(*device);
    {
      app::DevioProfileBackup backup([&] { return device; });
      backup.TakeAndStore();
      backup.RestoreAndDiscard();
    }
    dfu(*device);
    stack->drain();
  }
  if (auto plug = stack->backend()->plugOf(*model)) stack->backend()->unplug(*plug);
  device.reset();
  stack.reset();
}

const std::vector<arvex_fuzz::ReportKind> kKinds = {{0x10, 7}, {0x11, 20}};

// Writes seeds from the simulated mouse's own answers, in normal and in bootloader mode.
void recordSeeds(const std::string& folder) {
  for (bool bootloader : {false, true}) {
    sim::MouseConfig config;
    config.startInBootloader = bootloader;
    auto mouse = std::make_shared<sim::SimulatedMouse>(config);
    sim::MouseFaults faults;
    faults.latency = std::chrono::microseconds(0);
    mouse->setFaults(faults);
    auto proxy = std::make_shared<arvex_fuzz::RecordingProxy>(mouse, kKinds);
    converse(proxy,
             bootloader ? platform::usb_ids::kMouseBootloaderPid : platform::usb_ids::kMousePid,
             [] { return false; });
    std::vector<uint8_t> seed = {static_cast<uint8_t>(bootloader ? 1 : 0)};
    const std::vector<uint8_t> script = proxy->script();
    seed.insert(seed.end(), script.begin(), script.end());
    std::ofstream(folder + (bootloader ? "/bootloader" : "/normal"), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()),
               static_cast<std::streamsize>(seed.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  arvex_fuzz::enterSandbox();
  if (const char* folder = std::getenv("ARVEX_FUZZ_RECORD")) {
    recordSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the mode the device is in: its product id and description.
  const bool bootloader = (data[0] & 1) != 0;
  sim::DeviceDescription description = mouseDescription();
  if (bootloader) {
    description.productId = platform::usb_ids::kMouseBootloaderPid;
    description.product += " Bootloader";
  }
  auto mouse =
      std::make_shared<arvex_fuzz::ScriptedDevice>(description, kKinds, data + 1, size - 1);
  converse(mouse, description.productId, [&] { return mouse->gone(); });
  mouse->finish();
  return 0;
}
