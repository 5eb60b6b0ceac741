// HID top-level collections: enumeration, opening, reports with time-outs, hot-plug.
//
// One Backend serves the whole process: the Linux hidraw backend on real machines, the
// simulated one (sim/) for tests and --simulate, or the "no backend" stand-in, which fails
// like a missing system library. Every collection has its own path, unique per plug: a
// device that leaves and comes back gets new paths.
//
// Errors are system error numbers in the Windows numbering (kError* below), because the
// device library and the receiver engine log them and decide on them by number.
// Report lengths count the report-id byte, as Windows counts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Event;
}

namespace platform::hid {

// ---- System error numbers ----
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;  // a device attached is not functioning
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorModNotFound = 126;  // no HID backend (a missing library)
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorOperationAborted = 995;  // stopped or handle closed
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr uint32_t kErrorTimeout = 1460;

// A short English text for an error number ("device not connected"); "unknown error"
// for numbers not listed above.
const char* errorText(uint32_t error);

// ---- What a collection is ----
inline constexpr uint16_t kBusUsb = 0x03;  // numbering of linux/input.h
inline constexpr uint16_t kBusBluetooth = 0x05;
inline constexpr uint16_t kBusVirtual = 0x06;

struct Attributes {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t versionNumber = 0;
};

struct ValueCap {
  uint8_t reportId = 0;
  uint16_t usagePage = 0;
  uint16_t usage = 0;  // usageMin when isRange
  uint16_t usageMax = 0;
  bool isRange = false;
  uint16_t bitSize = 8;
  uint16_t reportCount = 0;
  int32_t logicalMin = 0;
  int32_t logicalMax = 255;
};

struct ButtonCap {
  uint8_t reportId = 0;
  uint16_t usagePage = 0;
  uint16_t usage = 0;  // usageMin when isRange
  uint16_t usageMax = 0;
  bool isRange = false;
};

// The capabilities of one top-level collection.
struct Caps {
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  // Longest report of each kind + 1 for the report id; 0 when the collection has none.
  uint16_t inputReportByteLength = 0;
  uint16_t outputReportByteLength = 0;
  uint16_t featureReportByteLength = 0;
  uint16_t numberLinkCollectionNodes = 1;
  uint16_t numberInputDataIndices = 0;
  uint16_t numberOutputDataIndices = 0;
  uint16_t numberFeatureDataIndices = 0;
  std::vector<ValueCap> inputValueCaps, outputValueCaps, featureValueCaps;
  std::vector<ButtonCap> inputButtonCaps, outputButtonCaps, featureButtonCaps;

  // The distinct report ids of each kind, ascending (from the caps above).
  std::vector<uint8_t> inputReportIds() const;
  std::vector<uint8_t> outputReportIds() const;
  std::vector<uint8_t> featureReportIds() const;
};

struct CollectionInfo {
  std::string path;        // unique per plug
  std::string instanceId;  // this collection's device instance
  std::string parentId;    // the physical device: shared by all its collections
  // The USB port the physical device is plugged into ("1-2.3"): the same for whatever
  // device enumerates there, so a device that restarts as another product (its bootloader)
  // is found again. Empty when not on USB or not known.
  std::string port;
  uint16_t bus = kBusUsb;
  Attributes attributes;
  Caps caps;
  std::string product;
  std::string serial;  // on Bluetooth: the device's address
  std::string phys;    // on Bluetooth: the address of the radio it is linked through
};

// ---- An open collection ----
// Safe to use from several threads at once (one reader and writers, typically).
class Device {
 public:
  virtual ~Device() = default;

  virtual const std::string& path() const = 0;
  virtual uint32_t getAttributes(Attributes& out) = 0;
  virtual uint32_t getCaps(Caps& out) = 0;
  virtual uint32_t getProductString(std::string& out) = 0;
  virtual uint32_t getSerialNumberString(std::string& out) = 0;
  // The physical device this collection belongs to (its parent device instance).
  virtual uint32_t getParentId(std::string& out) = 0;

  // Waits for one input report of this collection (report id first, padded to the input
  // report length) for at most `timeout` (negative: no limit). Returns kErrorSuccess,
  // kErrorTimeout, kErrorOperationAborted (when `stop` is set, or the handle was closed;
  // `stop` is left set), kErrorDeviceNotConnected once the device is gone, or another
  // error of a failed read.
  virtual uint32_t read(std::vector<uint8_t>& report, std::chrono::milliseconds timeout,
                        const Event* stop = nullptr) = 0;
  // True once reading has failed for good, whatever the error number: the device node
  // stopped delivering (the device left, or its node broke), and every later read returns
  // the same error at once. A reader stops then; opening the collection again may help.
  virtual bool readFailedForGood() const = 0;

  // Writes one output report: byte 0 is the report id and the length is the output
  // report length. Returns kErrorSuccess, kErrorTimeout when it did not complete within
  // `timeout` (the write is then cancelled), kErrorDeviceNotConnected, or another error.
  virtual uint32_t write(const std::vector<uint8_t>& report, std::chrono::milliseconds timeout) = 0;

  // Ends pending and later reads and writes with kErrorOperationAborted. Also done by the
  // destructor.
  virtual void close() = 0;
};

// ---- Hot-plug ----
struct HotplugEvent {
  enum class Kind { Arrival, Removal };
  Kind kind = Kind::Arrival;
  std::string path;
};

// Called on the backend's own thread, never inside a caller's call, in the order the
// changes happened (a removal before the arrival that follows it).
using HotplugCallback = std::function<void(const HotplugEvent&)>;

// ---- The backend ----
class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string name() const = 0;

  // The collections present now, in a stable order.
  virtual uint32_t enumerate(std::vector<CollectionInfo>& out) = 0;

  // Opens a collection for reading and writing. kErrorFileNotFound for a path that is not
  // (or no longer) present.
  virtual uint32_t open(const std::string& path, std::unique_ptr<Device>& out) = 0;

  // Starts hot-plug notification; `id` names the subscription for unsubscribe().
  virtual uint32_t subscribe(HotplugCallback callback, uint64_t& id) = 0;
  // After it returns the callback is not running and will not run again (unless called
  // from inside that callback, which is allowed).
  virtual void unsubscribe(uint64_t id) = 0;
};

// The process's backend. Without an installed one, the system backend of this build (the
// hidraw backend, or the no-backend stand-in where that is missing).
std::shared_ptr<Backend> backend();
// Installs a backend for the process; nullptr goes back to the system backend. Call it
// at start-up, before any thread uses the HID module.
void installBackend(std::shared_ptr<Backend> b);

// The backend that has nothing: enumerate, open and subscribe fail with
// kErrorModNotFound.
std::shared_ptr<Backend> makeNoBackend();
// The backend for real devices in this build.
std::shared_ptr<Backend> makeSystemBackend();

}  // namespace platform::hid
