/*
 * Implements a receiver test double that answers the engine's output reports. onOutputReport logs
 * each report in `all_` and queues it in `pending_`, and a worker thread started by Create takes
 * queued reports one at a time. For each one it asks the hook for answers, or else Respond,
 * advances the virtual clock by the latency and sends the answers through the host kept by
 * onPlugged. Respond serves the receiver itself (index 0xFF) from `shortRegs_`, the firmware,
 * bootloader and serial fields and `devices_`, and passes other indices to RespondDevice, which
 * answers in register or feature style according to `PairedDevice::speaks`. All of this state, and
 * the worker's wait, share `mutex_`, so setters may run while requests are being answered.
 */
#include "tests/engine/support/fake_receiver.h"

#include <algorithm>

#include "platform/usb_ids.h"

namespace enginetest {

namespace {

// First byte of every short (7-byte) and long (20-byte) report; describe, Answer and Error all
// rely on these ids.
constexpr uint8_t kShortId = 0x10;
constexpr uint8_t kLongId = 0x11;

// Features of a feature-protocol device, by the index it gives them.
constexpr uint16_t kFeatures[] = {0x0000, 0x0003, 0x1000, 0x00C0, 0x1D4B};

// Builds a vendor collection on page 0xFF00; with `buttons`, its input is also given a button cap
// with the same report id and usage.
platform::hid::Caps collection(uint16_t usage, uint8_t id, uint16_t length, bool buttons) {
  platform::hid::Caps caps = sim::vendorCollection(0xFF00, usage, id, length);
  if (buttons) {
    platform::hid::ButtonCap b;
    b.reportId = id;
    b.usagePage = 0xFF00;
    b.usage = usage;
    caps.inputButtonCaps.push_back(b);
  }
  return caps;
}

}  // namespace

std::shared_ptr<FakeReceiver> FakeReceiver::Create(Options options) {
  // The constructor is private, so every receiver lives in a shared_ptr; the worker holds a raw
  // pointer, which the destructor's join keeps valid.
  auto r = std::shared_ptr<FakeReceiver>(new FakeReceiver(options));
  r->worker_ = std::thread([raw = r.get()] { raw->Run(); });
  return r;
}

FakeReceiver::FakeReceiver(Options options) : options_(options) {
  // Register 0x00 exists as zeros, so reading it succeeds and its bit 0x01 in byte 1 is clear;
  // Respond replays arrivals only once a test sets that bit.
  shortRegs_[0x00] = {0, 0, 0};
}

FakeReceiver::~FakeReceiver() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the lock and waiters are notified, so the worker wakes even in manual
    // mode with requests still pending; the join then comes before any member is destroyed.
    stop_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

sim::DeviceDescription FakeReceiver::describe() const {
  sim::DeviceDescription d;
  d.vendorId = platform::usb_ids::kVendorId;
  d.productId = options_.productId;
  d.product = "fake receiver";
  // Lengths 7 and 20 match the short and long reports that Answer builds.
  auto shortCol = collection(1, kShortId, 7, options_.buttonCaps);
  auto longCol = collection(2, kLongId, 20, options_.buttonCaps);
  if (options_.longFirst) {
    d.collections = {longCol, shortCol};
  } else {
    d.collections = {shortCol, longCol};
  }
  return d;
}

void FakeReceiver::onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) {
  std::lock_guard lock(mutex_);
  // Only a weak reference is kept, so the fake never keeps the host alive; Send uses the plug id.
  host_ = host;
  plugId_ = plugId;
}

void FakeReceiver::onUnplugged(uint64_t) {
  std::lock_guard lock(mutex_);
  // After unplugging, Send finds no host and drops its reports.
  host_.reset();
}

void FakeReceiver::onOutputReport(uint64_t, size_t, Report report) {
  std::lock_guard lock(mutex_);
  // `all_` is the full history and is never drained; `pending_` is consumed by the worker or by
  // NextRequest, which compete for it when autoAnswer is on.
  all_.push_back(report);
  pending_.push_back(std::move(report));
  cv_.notify_all();
}

void FakeReceiver::SetRegister(uint8_t address, std::array<uint8_t, 3> value) {
  std::lock_guard lock(mutex_);
  shortRegs_[address] = value;
}

std::array<uint8_t, 3> FakeReceiver::Register(uint8_t address) const {
  std::lock_guard lock(mutex_);
  auto it = shortRegs_.find(address);
  // A register that was never set reads as three zero bytes.
  return it == shortRegs_.end() ? std::array<uint8_t, 3>{} : it->second;
}

void FakeReceiver::SetFirmware(uint8_t number, uint8_t release, uint16_t build, uint8_t blMajor,
                               uint8_t blMinor) {
  std::lock_guard lock(mutex_);
  fw_[0] = number;
  fw_[1] = release;
  // The build is split big-endian, so 0x0045 gives fw_[2]=0x00 and fw_[3]=0x45, returned by
  // selector 2 of register 0xF1.
  fw_[2] = static_cast<uint8_t>(build >> 8);
  fw_[3] = static_cast<uint8_t>(build);
  bl_[0] = blMajor;
  bl_[1] = blMinor;
}

void FakeReceiver::SetSerial(std::array<uint8_t, 4> serial) {
  std::lock_guard lock(mutex_);
  serial_ = serial;
}

void FakeReceiver::AddDevice(PairedDevice device) {
  std::lock_guard lock(mutex_);
  // A device with an index already in use replaces the earlier one.
  devices_[device.index] = device;
}

void FakeReceiver::SetLink(uint8_t index, bool lost) {
  std::lock_guard lock(mutex_);
  devices_[index].linkLost = lost;
}

void FakeReceiver::DropReplays(int count) {
  std::lock_guard lock(mutex_);
  dropReplays_ = count;
}

void FakeReceiver::SetHook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<Report> FakeReceiver::Requests() const {
  std::lock_guard lock(mutex_);
  return all_;
}

size_t FakeReceiver::RequestCount() const {
  std::lock_guard lock(mutex_);
  return all_.size();
}

bool FakeReceiver::WaitRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts `all_`, so requests that were already answered or taken still count.
  return cv_.wait_for(lock, timeout, [&] { return all_.size() >= count; });
}

std::optional<Report> FakeReceiver::NextRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns nullopt on timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return std::nullopt;
  Report r = std::move(pending_.front());
  pending_.pop_front();
  return r;
}

void FakeReceiver::Send(Report report) {
  std::shared_ptr<sim::DeviceHost> host;
  uint64_t plug;
  {
    std::lock_guard lock(mutex_);
    host = host_.lock();
    plug = plugId_;
  }
  if (host) host->sendInput(plug, std::move(report));
}

Report FakeReceiver::Arrival(const PairedDevice& d) {
  // Layout: [0x10, index, 0x41, protocol, type | 0x40 if the link is lost, pid low, pid high]; for
  // example productId 0x40A2 gives bytes 0xA2, 0x40.
  return {kShortId,
          d.index,
          0x41,
          d.protocol,
          static_cast<uint8_t>(d.type | (d.linkLost ? 0x40 : 0)),
          static_cast<uint8_t>(d.productId & 0xFF),
          static_cast<uint8_t>(d.productId >> 8)};
}

Report FakeReceiver::ArrivalOf(uint8_t index) const {
  std::lock_guard lock(mutex_);
  // at() throws for an index that was never added.
  return Arrival(devices_.at(index));
}

Report FakeReceiver::Answer(const Report& request, std::vector<uint8_t> payload, bool longReport) {
  // Echoes request bytes 1 to 3 and copies the payload from byte 4, cut to fit: 3 bytes in a short
  // report, 16 in a long one.
  Report r(longReport ? 20 : 7, 0);
  r[0] = longReport ? kLongId : kShortId;
  r[1] = request[1];
  r[2] = request[2];
  r[3] = request[3];
  for (size_t i = 0; i < payload.size() && 4 + i < r.size(); ++i) r[4 + i] = payload[i];
  return r;
}

Report FakeReceiver::Error(const Report& request, uint8_t code) {
  // A short error report: 0x8F takes the sub-id place, the request's bytes 2 and 3 follow, then
  // the error code.
  return {kShortId, request[1], 0x8F, request[2], request[3], code, 0};
}

void FakeReceiver::Advance() {
  // Runs once per batch of answers, not once per report, and only with a clock and a positive
  // latency.
  if (options_.clock != nullptr && options_.latency.count() > 0) {
    options_.clock->advance(options_.latency);
  }
}

void FakeReceiver::Run() {
  for (;;) {
    Report request;
    Hook hook;
    {
      std::unique_lock lock(mutex_);
      // In manual mode (autoAnswer false) the worker wakes only to stop, leaving requests to
      // NextRequest.
      cv_.wait(lock, [&] { return stop_ || (options_.autoAnswer && !pending_.empty()); });
      if (stop_) return;
      request = std::move(pending_.front());
      pending_.pop_front();
      // The hook is copied under the lock, so SetHook may run at any time; the hook and Respond
      // are called without the lock, and Respond takes it itself.
      hook = hook_;
    }
    std::vector<Report> answers;
    // A hook's nullopt falls back to Respond; an empty vector stays silent and, through the
    // continue below, leaves the clock alone.
    if (auto custom = hook ? hook(request) : std::nullopt) {
      answers = std::move(*custom);
    } else {
      answers = Respond(request);
    }
    if (answers.empty()) continue;
    Advance();
    for (auto& a : answers) Send(std::move(a));
  }
}

std::vector<Report> FakeReceiver::Respond(const Report& q) {
  // A request shorter than a short report gets no answer at all.
  if (q.size() < 7) return {};
  // Index byte 0xFF addresses the receiver itself; any other index addresses a paired device.
  if (q[1] != 0xFF) return RespondDevice(q);
  const uint8_t sub = q[2], addr = q[3];
  std::lock_guard lock(mutex_);
  switch (sub) {
    case 0x80: {  // set short
      const std::array<uint8_t, 3> v = {q[4], q[5], q[6]};
      std::vector<Report> out = {Answer(q, {}, false)};
      // Writing 0x02 to register 0x02 asks for a replay: an ack, then one arrival per device in
      // index order, unless register 0x00's bit is clear. For example, devices 1 and 2 with
      // dropReplays_=1 give the ack and device 2's arrival only. The register is not stored.
      if (addr == 0x02 && v[0] == 0x02) {
        if ((shortRegs_[0x00][1] & 0x01) == 0) return out;
        for (auto& [index, d] : devices_) {
          if (dropReplays_ > 0) {
            --dropReplays_;
            continue;
          }
          out.push_back(Arrival(d));
        }
        return out;
      }
      // Register 0xB2 is not stored. Values 1 and 2 add a 0x4A notification with byte 3 set to 1
      // or 0. Value 3 unpairs index v[1] with a 0x40 notification; an unknown index gets only
      // error 0x03 and no ack.
      if (addr == 0xB2) {
        if (v[0] == 0x01) {
          out.push_back({kShortId, 0xFF, 0x4A, 0x01, 0x00, 0, 0});
        } else if (v[0] == 0x02) {
          out.push_back({kShortId, 0xFF, 0x4A, 0x00, 0x00, 0, 0});
        } else if (v[0] == 0x03) {
          if (devices_.erase(v[1]) == 0) return {Error(q, 0x03)};
          out.push_back({kShortId, v[1], 0x40, 0x02, 0, 0, 0});
        }
        return out;
      }
      // Every other address keeps the written value, so a later get-short reads it back.
      shortRegs_[addr] = v;
      return out;
    }
    case 0x82:  // set long: taken, not kept
      return {Answer(q, {}, true)};
    case 0x81: {  // get short
      if (addr == 0x02) {
        // Reading register 0x02 reports the number of paired devices in report byte 5.
        return {Answer(q, {0, static_cast<uint8_t>(devices_.size()), 0}, false)};
      }
      if (addr == 0xF1) {
        // q[4] selects the field: 1 number and release, 2 build, 3 fixed 0 and 1, 4 bootloader;
        // any other selector gets error 0x03.
        switch (q[4]) {
          case 1:
            return {Answer(q, {1, fw_[0], fw_[1]}, false)};
          case 2:
            return {Answer(q, {2, fw_[2], fw_[3]}, false)};
          case 3:
            return {Answer(q, {3, 0, 1}, false)};
          case 4:
            return {Answer(q, {4, bl_[0], bl_[1]}, false)};
          default:
            return {Error(q, 0x03)};
        }
      }
      auto it = shortRegs_.find(addr);
      // A register that was never set is answered with error 0x02.
      if (it == shortRegs_.end()) return {Error(q, 0x02)};
      return {Answer(q, {it->second[0], it->second[1], it->second[2]}, false)};
    }
    case 0x83: {  // get long
      if (addr != 0xB5) return {Error(q, 0x02)};
      const uint8_t p = q[4];
      if (p == 0x03)
        return {Answer(q, {0x03, serial_[0], serial_[1], serial_[2], serial_[3]}, true)};
      // Low nibble is the slot minus one: p=0x31 selects index 2; high nibble 0x30 gives pairing
      // info (serial, slider at payload byte 9), 0x40 gives the name.
      const uint8_t index = static_cast<uint8_t>((p & 0x0F) + 1);
      auto d = devices_.find(index);
      if (d == devices_.end()) return {Error(q, 0x03)};
      if ((p & 0xF0) == 0x30) {
        std::vector<uint8_t> rec = {p,
                                    d->second.serial[0],
                                    d->second.serial[1],
                                    d->second.serial[2],
                                    d->second.serial[3],
                                    0,
                                    0,
                                    0,
                                    0,
                                    d->second.slider};
        return {Answer(q, rec, true)};
      }
      if ((p & 0xF0) == 0x40) {
        std::vector<uint8_t> rec = {p, static_cast<uint8_t>(d->second.name.size())};
        // Answer keeps 16 payload bytes, so at most 14 name characters reach the report while the
        // length byte keeps the full size.
        for (char c : d->second.name) rec.push_back(static_cast<uint8_t>(c));
        return {Answer(q, rec, true)};
      }
      return {Error(q, 0x03)};
    }
    default:
      // Any other sub-id is answered with error 0x01.
      return {Error(q, 0x01)};
  }
}

std::vector<Report> FakeReceiver::RespondDevice(const Report& q) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(q[1]);
  // Checks run in order: an unknown index gets 0x08, then a lost link gets 0x04, whatever the
  // protocol.
  if (it == devices_.end()) return {Error(q, 0x08)};
  const PairedDevice& d = it->second;
  if (d.linkLost) return {Error(q, 0x04)};
  // A register device knows only register 0xF1, battery register 0x0D and a write to 0xF0; a 0xF1
  // selector outside 1 to 4 falls through to error 0x02.
  if (d.speaks == 0) {
    if (q[2] == 0x81 && q[3] == 0xF1) {
      switch (q[4]) {
        case 1:
          return {Answer(q, {1, d.fwNumber, d.fwRelease}, false)};
        case 2:
          return {Answer(q,
                         {2, static_cast<uint8_t>(d.fwBuild >> 8), static_cast<uint8_t>(d.fwBuild)},
                         false)};
        case 3:
          return {Answer(q, {3, 0, 0}, false)};
        case 4:
          return {Answer(q, {4, d.blMajor, d.blMinor}, false)};
      }
    }
    if (q[2] == 0x81 && q[3] == 0x0D) return {Answer(q, {d.batteryLevel, 0, 0}, false)};
    if (q[2] == 0x80 && q[3] == 0xF0) return {Answer(q, {}, false)};
    if (q[2] < 0x80) return {Error(q, 0x01)};  // not a register sub-id
    return {Error(q, 0x02)};
  }
  // Feature protocol: [id, index, feature index, function << 4 | software id, params...]
  const uint8_t feature = q[2], function = q[3] >> 4;
  if (feature >= std::size(kFeatures)) {
    // A feature index beyond the table gets a long error: 0xFF at byte 2, the feature and function
    // bytes echoed, then code 0x02.
    return {{kLongId, q[1], 0xFF, q[2], q[3], 0x02, 0}};
  }
  switch (kFeatures[feature]) {
    case 0x0000:
      if (function == 0) {
        // Function 0 maps the big-endian feature id in q[4..5] to its table index, such as 0x1000
        // to 2; an unknown id gives 0. Other functions report major version 2 or 4 according to
        // `speaks`.
        const uint16_t wanted = static_cast<uint16_t>(q[4] << 8 | q[5]);
        uint8_t index = 0;
        for (uint8_t i = 0; i < std::size(kFeatures); ++i) {
          if (kFeatures[i] == wanted) index = i;
        }
        return {Answer(q, {index}, true)};
      }
      return {Answer(q, {static_cast<uint8_t>(d.speaks == 1 ? 2 : 4), 0}, true)};
    case 0x0003:
      // Function 0 reports 2 entities; otherwise q[4]==0 asks for the firmware entity and any
      // other value for the bootloader one.
      if (function == 0) return {Answer(q, {2}, true)};
      if (q[4] == 0) {
        return {
            Answer(q,
                   {0x00, static_cast<uint8_t>(d.fwPrefix[0]), static_cast<uint8_t>(d.fwPrefix[1]),
                    static_cast<uint8_t>(d.fwPrefix[2]), d.fwNumber, d.fwRelease,
                    static_cast<uint8_t>(d.fwBuild >> 8), static_cast<uint8_t>(d.fwBuild)},
                   true)};
      }
      return {Answer(q, {0x01, 'B', 'O', 'T', 0, d.blMajor, 0, d.blMinor}, true)};
    case 0x1000:
      return {Answer(q, {d.batteryLevel, 0, 0}, true)};
    case 0x00C0:
      return {Answer(q, {}, true)};
    default:
      return {Answer(q, {}, true)};
  }
}

}  // namespace enginetest
