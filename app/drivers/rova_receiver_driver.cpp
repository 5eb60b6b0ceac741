#include "app/drivers/rova_receiver_driver.h"

#include <mutex>

#include "app/app_trace.h"
#include "platform/debugout.h"
#include "platform/usb_ids.h"

namespace app {
namespace {

using platform::usb_ids::kReceiverBootloaderPid;
using platform::usb_ids::kReceiverPid;
using platform::usb_ids::kVendorId;

constexpr uint32_t kReceiverModel = (uint32_t{kVendorId} << 16) | kReceiverPid;
constexpr uint32_t kReceiverBootloaderModel = (uint32_t{kVendorId} << 16) | kReceiverBootloaderPid;

// Where the engine's callback finds the dialog's events. Never destroyed: engine threads
// may still call back while the process's static objects go.
struct Route {
  std::mutex mutex;
  IReceiverEvents* events = nullptr;
};
Route& route() {
  static Route* r = new Route;
  return *r;
}

// Runs `post` on the attached events, if any; Detach waits for a post under way.
template <class Post>
void ToDialog(Post post) {
  std::lock_guard lock(route().mutex);
  if (route().events != nullptr) post(*route().events);
}

void Debug(const char* line) {
  platform::debugout::write(line);
}

// Record texts are NUL-terminated UTF-16; the tool works in UTF-8.
std::string Utf8(const char16_t* text, size_t capacity) {
  std::string out;
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < capacity && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
    uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      ok = (n & 0xC0) == 0x80;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += static_cast<size_t>(extra) + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace

RovaReceiverDriver::~RovaReceiverDriver() {
  Detach();
}

void RovaReceiverDriver::Start(IReceiverEvents& events) {
  {
    std::lock_guard lock(route().mutex);
    events_ = &events;
    route().events = &events;
  }
  const ROVASTATUS status = Rova_Initialize(&RovaReceiverDriver::OnEngineEvent, nullptr);
  if (status != ROVA_SUCCESS) {
    // Started before in this process: its events keep coming, now to this driver.
    AppTrace("  Rova_Initialize: %s\n", Rova_ErrorToString(status));
  }
}

void RovaReceiverDriver::Detach() {
  std::lock_guard lock(route().mutex);
  if (events_ != nullptr && route().events == events_) route().events = nullptr;
  events_ = nullptr;
}

int RovaReceiverDriver::OnEngineEvent(void*, ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param) {
  switch (event) {
    case ROVA_EVT_DEVICE_ARRIVAL:
      ToDialog([handle](IReceiverEvents& e) { e.postReceiverSideArrival(handle); });
      break;
    case ROVA_EVT_DEVICE_REMOVAL:
      ToDialog([handle](IReceiverEvents& e) { e.postReceiverSideRemoval(handle); });
      break;
    case ROVA_EVT_ENUMERATIONCOMPLETE:
      Debug("DFU ROVA_EVT_ENUMERATIONCOMPLETE\n");
      break;
    case ROVA_EVT_WIRELESS_STATUS:
      if (param == ROVA_LOCKIDLE) {
        Debug("DFU ROVA_LOCKIDLE =======================\n");
        ToDialog([handle](IReceiverEvents& e) { e.postPairingLockClosed(handle); });
      } else if (param == ROVA_OPENLOCK) {
        Debug("DFU ROVA_OPENLOCK\n");
      }
      break;
    case ROVA_EVT_DFU_PROGRESS:
      ToDialog([](IReceiverEvents& e) { e.postReceiverUpdateProgress(); });
      break;
    case ROVA_EVT_DFU_BATTERY_CHECK:
      if (param == 1 || param == 2) Debug("DFU started\n");
      break;
    case ROVA_EVT_DFU_STATUS_CHANGED:
      switch (param) {
        case ROVA_DFU_STATUS_UPTODATE:
          Debug("DFU ROVA_DFU_STATUS_UPTODATE\n");
          break;
        case ROVA_DFU_STATUS_AVAILABLE:
          Debug("DFU ROVA_DFU_STATUS_AVAILABLE\n");
          break;
        case ROVA_DFU_STATUS_INPROGRESS:
          ToDialog([](IReceiverEvents& e) { e.postReceiverUpdateRunning(); });
          break;
        case ROVA_DFU_STATUS_FAILED:
        // A job that ended in a critical error failed too: without this the dialog would
        // wait for an end that has already come.
        case ROVA_DFU_STATUS_CRITICAL:
          ToDialog([](IReceiverEvents& e) { e.postReceiverUpdateFailed(); });
          break;
        case ROVA_DFU_STATUS_DONE:
          ToDialog([](IReceiverEvents& e) { e.postReceiverUpdateDone(); });
          break;
        default:
          break;
      }
      break;
    case ROVA_EVT_BATTERY_STATUS:
      break;
    case ROVA_EVT_USER_ACTIVITY:
      Debug("DFU ROVA_EVT_USER_ACTIVITY\n");
      break;
    case ROVA_EVT_DEVICE_POWER_UP:
      Debug("ROVA_EVT_DEVICE_POWER_UP\n");
      break;
    case ROVA_EVT_DFU_MILESTONE:
      Debug("DFU ROVA_EVT_DFU_MILESTONE\n");
      break;
    case ROVA_EVT_PAIRINGSTATUS:
      Debug("DFU ROVA_EVT_PAIRINGSTATUS\n");
      break;
    default:
      break;
  }
  return 1;
}

std::optional<ROVA_DEVICE_INFO> RovaReceiverDriver::Record(EngineHandle handle) {
  if (handle == kDefaultRecordHandle) return *Rova_DefaultDeviceInfo();
  ROVA_DEVICE_INFO info{};
  if (!Rova_GetDeviceInfo(handle, &info)) return std::nullopt;
  return info;
}

std::optional<ReceiverSideDevice> RovaReceiverDriver::Describe(EngineHandle handle) {
  const auto info = Record(handle);
  if (!info) return std::nullopt;
  ReceiverSideDevice device;
  if (info->DevType == ROVA_DEVTYPE_RECEIVER && info->ModelID == kReceiverModel) {
    device.kind = ReceiverSideDevice::Kind::Receiver;
  } else if (info->DevType == ROVA_DEVTYPE_BOOTLOADER &&
             info->ModelID == kReceiverBootloaderModel) {
    device.kind = ReceiverSideDevice::Kind::ReceiverBootloader;
  }
  device.parent = info->Parent;
  device.namedAsMouse =
      Utf8(info->Name, ROVA_TEXT_LENGTH).find(kMouseModelDesignation) != std::string::npos;
  return device;
}

std::optional<ReceiverFirmware> RovaReceiverDriver::ReadFirmware(EngineHandle handle) {
  const auto info = Record(handle);
  if (!info) {
    AppTrace("  receiver 0x%08x has no record\n", handle);
    return std::nullopt;
  }
  const std::string name = Utf8(info->FW, ROVA_TEXT_LENGTH);
  auto firmware = ParseReceiverFirmwareName(name);
  if (firmware) {
    AppTrace("  receiver firmware %s\n", name.c_str());
  } else {
    AppTrace("  receiver firmware \"%s\" cannot be read\n", name.c_str());
  }
  return firmware;
}

void RovaReceiverDriver::OpenPairingLock(EngineHandle receiver) {
  const ROVASTATUS status = Rova_OpenPairingLock(receiver);
  AppTrace("  Rova_OpenPairingLock(0x%08x): %s\n", receiver, Rova_ErrorToString(status));
  // A lock that did not open will not close either: say it closed, so that the dialog
  // opens it again (or, after its limit, tells the user) instead of waiting for ever.
  if (status != ROVA_SUCCESS) {
    ToDialog([receiver](IReceiverEvents& e) { e.postPairingLockClosed(receiver); });
  }
}

void RovaReceiverDriver::DisconnectDevice(EngineHandle device) {
  const ROVASTATUS status = Rova_DisconnectDevice(device);
  AppTrace("  Rova_DisconnectDevice(0x%08x): %s\n", device, Rova_ErrorToString(status));
}

bool RovaReceiverDriver::ForceUpdate(EngineHandle receiver, const std::string& hexPath) {
  const std::u16string path = Utf16(hexPath);
  const ROVASTATUS status = Rova_ForceDFU(receiver, path.c_str());
  AppTrace("  Rova_ForceDFU(0x%08x, %s): %s\n", receiver, hexPath.c_str(),
           Rova_ErrorToString(status));
  switch (status) {
    case ROVA_SUCCESS:  // the job reports its course through the callback
      return true;
    // A job runs already: it reports its own end. So does a job that has taken the
    // receiver into its bootloader: the engine then no longer knows the receiver's handle,
    // and reports its removal when the job ends. A receiver that left without a job is
    // reported gone too. Either way nothing was started: no attempt.
    case ROVA_DFU_IN_PROGRESS:
    case ROVA_INVALID_HANDLE:
      return false;
    default:
      // Refused for good (no protocol for the device, no resources): this start ends here.
      ToDialog([](IReceiverEvents& e) { e.postReceiverUpdateFailed(); });
      return true;
  }
}

}  // namespace app
