/*
 * Answers a paired Bluetooth device's questions by asking its bus, which queries the platform, and
 * caches the last connect state and radio under mutex_. connected() fills that cache. When the
 * platform cannot answer before any state is known, connected() reports the device as connected
 * through an "unknown" radio, which connected_radio() or resolve_unknown_connected_radio() later
 * replace with a real one. The bus calls connect, disconnect and unpair, and the device hands each
 * on to its subscribers, fast-connect subscribers before ordinary ones. Platform queries first run
 * the bus's lazy_start, and several queries record ShutDown when the bus is gone.
 */
#include "devio/os/bluetooth_microsoft_device.h"

#include <cstdio>

#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/os/bluetooth_microsoft_bus.h"

namespace devio {
namespace {

LogContext g_log("BluetoothMicrosoftDevice");

// Placeholder radio recorded when the device is taken as connected without the platform naming a
// radio; only a value equal to it is replaced by a later resolution.
constexpr const char* kUnknownRadio = "unknown";

}  // namespace

// Only the low 48 bits are formatted. For 0x001A7DDA7113 the result is "001A:7D:DA7113", 14
// characters, well inside the 32-byte buffer.
std::string BluetoothMicrosoftDevice::address_text(uint64_t address) {
  char text[32];
  std::snprintf(
      text, sizeof text, "%02X%02X:%02X:%02X%02X%02X", static_cast<unsigned>(address >> 40 & 0xFF),
      static_cast<unsigned>(address >> 32 & 0xFF), static_cast<unsigned>(address >> 24 & 0xFF),
      static_cast<unsigned>(address >> 16 & 0xFF), static_cast<unsigned>(address >> 8 & 0xFF),
      static_cast<unsigned>(address & 0xFF));
  return text;
}

// Same bytes in the same order as address_text, with a colon between each: 0x001A7DDA7113 gives
// "00:1A:7D:DA:71:13".
std::string BluetoothMicrosoftDevice::platform_address(uint64_t address) {
  char text[32];
  std::snprintf(
      text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
      static_cast<unsigned>(address >> 40 & 0xFF), static_cast<unsigned>(address >> 32 & 0xFF),
      static_cast<unsigned>(address >> 24 & 0xFF), static_cast<unsigned>(address >> 16 & 0xFF),
      static_cast<unsigned>(address >> 8 & 0xFF), static_cast<unsigned>(address & 0xFF));
  return text;
}

BluetoothMicrosoftDevice::BluetoothMicrosoftDevice(std::weak_ptr<BluetoothMicrosoftBus> bus,
                                                   uint64_t address, int bus_type)
    : bus_(std::move(bus)),
      address_(address),
      text_(address_text(address)),
      platform_address_(platform_address(address)),
      bus_type_(bus_type) {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice constructor");
}

BluetoothMicrosoftDevice::~BluetoothMicrosoftDevice() {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::~BluetoothMicrosoftDevice enter");
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::~BluetoothMicrosoftDevice exit");
}

std::shared_ptr<IBluetoothBus> BluetoothMicrosoftDevice::bus() {
  return bus_.lock();
}

bool BluetoothMicrosoftDevice::connected() {
  {
    // Scoped so that mutex_ is released before the bus queries the platform below.
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo,
              "BluetoothMicrosoftDevice::connected enter, addr=%s, _connected_known = %d, "
              "_connected = %d",
              text_.c_str(), connected_known_ ? 1 : 0, connected_ ? 1 : 0);
  }
  bool got_state = false;
  bool now = false;
  std::string radio;
  // With the bus gone, got_state stays false and the answer comes from the cache below; a failed
  // start returns false without touching the cache.
  if (auto bus = bus_.lock()) {
    if (!bus->lazy_start()) {
      DEVIO_LOG(g_log, kLogInfo,
                "BluetoothMicrosoftDevice::connected exit, false - lazy start failed");
      return false;
    }
    got_state = bus->get_connect_state_via_bgdi(address_, bus_type_, now, radio, nullptr);
    DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::connected got_state %d",
              got_state ? 1 : 0);
  }
  std::lock_guard lock(mutex_);
  // There are three outcomes. A fresh answer is cached with its radio. No answer before any is
  // known is taken as connected through the unknown radio, leaving connected_known_ false so the
  // next call asks again. No answer after one is known returns the cached state.
  if (got_state) {
    DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::connected got_state");
    connected_ = now;
    connected_known_ = true;
    connected_radio_ = radio;
  } else if (!connected_known_) {
    DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::connected returning true (unknown)");
    connected_ = true;
    // A radio already recorded, such as one set by connect(), is kept instead of the placeholder.
    if (connected_radio_.empty()) connected_radio_ = kUnknownRadio;
    return true;
  } else {
    DEVIO_LOG(g_log, kLogInfo,
              "BluetoothMicrosoftDevice::connected could not get state, but connected state "
              "already known");
  }
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::connected returning %d",
            connected_ ? 1 : 0);
  return connected_;
}

std::string BluetoothMicrosoftDevice::connected_radio(const std::string& hid_path, int bus_type) {
  std::string result;
  {
    std::lock_guard lock(mutex_);
    // Empty when the device is not believed connected, so callers get no radio for a disconnected
    // device.
    result = connected_ ? connected_radio_ : std::string();
  }
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::connected_radio %s, bus %d, pathsize %d",
            result.c_str(), bus_type, static_cast<int>(hid_path.size()));
  // Only the placeholder is refined, and only for a real bus type with a path to crawl. For
  // example, after connected() guessed true, connected_radio(path, 2) replaces "unknown" with the
  // radio the PnP walk finds; an empty walk result leaves "unknown" in place.
  if (result == kUnknownRadio && bus_type != BluetoothMicrosoftBus::kAnyBusType &&
      !hid_path.empty()) {
    std::string found = find_radio_via_pnp(hid_path);
    if (!found.empty()) {
      DEVIO_LOG(g_log, kLogInfo,
                "BluetoothMicrosoftDevice::connected_radio using results from pnp crawl");
      std::lock_guard lock(mutex_);
      connected_radio_ = found;
      result = found;
    }
  }
  return result;
}

std::string BluetoothMicrosoftDevice::last_connected_radio() {
  std::lock_guard lock(mutex_);
  return connected_radio_;
}

void BluetoothMicrosoftDevice::resolve_unknown_connected_radio(const std::string& radio) {
  bool resolved = false;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo,
              "BluetoothMicrosoftDevice::resolve_unknown_connected_radio existing "
              "_connected_radio is %s",
              connected_radio_.c_str());
    if (connected_radio_ == kUnknownRadio) {
      DEVIO_LOG(g_log, kLogInfo,
                "BluetoothMicrosoftDevice::resolve_unknown_connected_radio setting "
                "_connected_radio to %s",
                radio.c_str());
      connected_radio_ = radio;
      resolved = true;
    }
  }
  // The event goes out after the lock is released, and only when the placeholder was actually
  // replaced, so a repeated resolution announces nothing.
  if (resolved) {
    Producer<IBluetoothDevice::BtConnect>::produce(
        [radio](IBluetoothDevice::BtConnect* s) { s->onBtPairingResolve(radio); },
        "BluetoothMicrosoftDevice::BtConnect::onBtPairingUpdate");
  }
}

std::string BluetoothMicrosoftDevice::find_radio_via_pnp(const std::string& path) {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::find_radio_via_pnp enter, from path %s",
            path.c_str());
  std::string result;
  // Delegates to the bus; with the bus gone the result stays empty and ShutDown is recorded.
  if (auto bus = bus_.lock()) {
    result = bus->find_radio_via_pnp(path);
  } else {
    set_error(ShutDown);
  }
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::find_radio_via_pnp returning %s",
            result.c_str());
  return result;
}

bool BluetoothMicrosoftDevice::visible(const std::string& radio) {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::visible enter, checking radio %s",
            radio.c_str());
  auto bus = bus_.lock();
  // Presence of the radio alone decides; the device's own connect state is not consulted.
  if (bus && bus->radio_present(radio)) {
    DEVIO_LOG(g_log, kLogInfo,
              "BluetoothMicrosoftDevice::visible returning true, radio is present");
    return true;
  }
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothMicrosoftDevice::visible returning false, radio not present");
  return false;
}

bool BluetoothMicrosoftDevice::verify_pairing(std::string& radio) {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::verify_pairing validating %s",
            radio.c_str());
  auto bus = bus_.lock();
  if (!bus) {
    set_error(ShutDown);
    return false;
  }
  if (!bus->lazy_start()) {
    DEVIO_LOG(g_log, kLogInfo,
              "BluetoothMicrosoftDevice::verify_pairing exit, false - lazy start failed");
    return false;
  }
  // radio is in-out: the bus may rewrite it, and the caller sees the rewritten value.
  const bool result = bus->verify_pairing_via_bgdi(address_, radio, bus_type_);
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothMicrosoftDevice::verify_pairings sbus->verify_pairing returned %d, pairing "
            "now %s",
            result ? 1 : 0, radio.c_str());
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothMicrosoftDevice::verify_pairing done using BluetoothGetDeviceInfo to "
            "validate pairing");
  return result;
}

std::string BluetoothMicrosoftDevice::name() {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::name entry");
  auto bus = bus_.lock();
  if (!bus) {
    set_error(ShutDown);
    return {};
  }
  if (!bus->lazy_start()) {
    DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::name exit, false - lazy start failed");
    return {};
  }
  bool now = false;
  std::string radio, name;
  // Only the name is kept from this query. The connect state and radio it also reports are
  // discarded rather than cached, and a failed query leaves the name empty.
  bus->get_connect_state_via_bgdi(address_, bus_type_, now, radio, &name);
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::name exit, returning %s", name.c_str());
  return name;
}

bool BluetoothMicrosoftDevice::verify_connection_following_timeout() {
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothMicrosoftDevice::verify_connection_following_timeout() enter");
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothMicrosoftDevice::verify_connection_following_timeout() exit, returning %d",
            1);
  // Always reports the connection as intact; nothing is asked of the platform.
  return true;
}

void BluetoothMicrosoftDevice::connect(const std::string& radio) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the events so that last_connected_radio() already names it when subscribers
    // run; connected_ itself is not changed here.
    connected_radio_ = radio;
  }
  Producer<IBluetoothDevice::BtFastConnect>::produce(
      [radio](IBluetoothDevice::BtFastConnect* s) { s->onBtFastConnect(radio); },
      "BluetoothMicrosoftDevice::BtFastConnect::onBtFastConnect");
  Producer<IBluetoothDevice::BtConnect>::produce(
      [radio](IBluetoothDevice::BtConnect* s) { s->onBtConnect(radio); },
      "BluetoothMicrosoftDevice::BtConnect::onBtConnect");
}

// The radio argument is unused, and connected_radio_ keeps its value.
void BluetoothMicrosoftDevice::disconnect(const std::string&) {
  Producer<IBluetoothDevice::BtFastConnect>::produce(
      [](IBluetoothDevice::BtFastConnect* s) { s->onBtFastDisconnect(); },
      "BluetoothMicrosoftDevice::BtFastConnect::onBtFastDisconnect");
  Producer<IBluetoothDevice::BtConnect>::produce(
      [](IBluetoothDevice::BtConnect* s) { s->onBtDisconnect(); },
      "BluetoothMicrosoftDevice::BtConnect::onBtDisconnect");
}

void BluetoothMicrosoftDevice::unpair(const std::string& radio) {
  Producer<IBluetoothDevice::BtUnpair>::produce(
      [radio](IBluetoothDevice::BtUnpair* s) { s->onBtUnpair(radio); },
      "BluetoothMicrosoftDevice::BtUnpair::onBtUnpair");
}

bool BluetoothMicrosoftDevice::on_subscribe(IBluetoothDevice::BtConnect*) {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::on_subscribe enter");
  auto bus = bus_.lock();
  // Subscription is refused only when a live bus fails to start; with the bus gone it is accepted.
  if (!bus || bus->lazy_start()) {
    DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftDevice::on_subscribe exit, ret=%d", 1);
    return true;
  }
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothMicrosoftDevice::on_subscribe exit, false - lazy start failed");
  return false;
}

}  // namespace devio
