/*
 * Implements the color LED effects feature on the catalogue base and caches two things read from
 * the device. One is a zone table listing each zone's effects, guarded by zones_mutex_; the other
 * is the feature version, held in an atomic. The constructor tries to fill both, and either is
 * read again later while it is still missing. admit refuses version-gated functions unless the
 * version is 1 to 254, and refuses zone numbers the table lacks. composite answers
 * FunctionsAvailable from the version and maps SetEffectByIdentifiers to a zone and effect index.
 */
#include "devio/features/feature8070_color_led_effects.h"

#include <chrono>

#include "devio/ifeature0000_root.h"
#include "platform/clock.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

namespace {

using Op = IFeature8070ColorLEDEffects::Op;

// The operations that exist from version 1 of the feature on.
bool gated(int op) {
  // Relies on the Op numbering: every operation from GetNvConfig through SetZone counts as gated.
  return op >= Op::GetNvConfig && op <= Op::SetZone;
}

// The operations whose first argument is a zone number the table must hold.
bool zone_checked(int op) {
  switch (op) {
    case Op::GetZoneInformation:
    case Op::QueryZone:
    case Op::ReadZone:
    case Op::ZoneCommand:
    case Op::GetZoneState:
    case Op::SetZone:
      return true;
    default:
      return false;
  }
}

}  // namespace

Feature8070ColorLEDEffects::Feature8070ColorLEDEffects(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {
  const auto started = platform::clock().now();
  {
    // Both reads may fail and their results are dropped, so the feature is built either way. The
    // table is retried by the next ReadZoneTable caller, and the version by version() while it
    // stays unknown.
    ErrorRecordGuard keep;
    (void)ReadZoneTable();
    (void)ReadFeatureVersion();
  }
  const std::chrono::duration<double, std::milli> spent = platform::clock().now() - started;
  DEVIO_LOG(log(), kLogDebug,
            "Feature8070ColorLEDEffects, enumerated all zones/effects in %0.2fms\n", spent.count());
}

// Asks the root feature for this feature's entry and stores the version it reports. With no
// device, no root or a failed query, the stored version stays as it was.
bool Feature8070ColorLEDEffects::ReadFeatureVersion() {
  auto dev = device();
  if (!dev) return false;
  auto root = feature_as<IFeature0000Root>(*dev, IFeature0000Root::kId);
  if (!root) return false;
  Byte index = 0;
  int version = 0;
  if (!root->GetFeature(kId, &index, nullptr, nullptr, nullptr, &version, 0)) return false;
  feature_version_.store(version);
  return true;
}

int Feature8070ColorLEDEffects::version() {
  // Retries only while the version is kUnknownVersion; if the retry fails, kUnknownVersion is
  // returned.
  if (feature_version_.load() == kUnknownVersion) (void)ReadFeatureVersion();
  return feature_version_.load();
}

bool Feature8070ColorLEDEffects::Available() const {
  const int v = feature_version_.load();
  // Versions 1 to 254 count as available: 0 is below the first version with the gated functions,
  // and 255 is kUnknownVersion.
  return v >= 1 && v <= 254;
}

bool Feature8070ColorLEDEffects::FunctionsAvailable() {
  // composite answers this operation from the version, so no command for it goes to the device.
  return Call(Op::FunctionsAvailable, {}, nullptr);
}

bool Feature8070ColorLEDEffects::ReadZoneTable() {
  // The lock is held for the whole read, so concurrent callers wait for one read instead of each
  // sending their own queries.
  std::lock_guard lock(zones_mutex_);
  // A table that holds zones is final. An empty one, left by a failure or by a device reporting
  // zero zones, is read again on every call.
  if (!zones_.empty()) return true;
  std::vector<ZoneRecord> table;
  Answer info;
  // The queries use send_unchecked: sending GetZoneInformation through admit's zone check would
  // come back to this method while zones_mutex_ is already held.
  if (!send_unchecked(Op::GetDeviceInformation, {}, &info)) return false;
  const int64_t count = info.numbers[0];
  for (int64_t z = 0; z < count; ++z) {
    Answer zone;
    if (!send_unchecked(Op::GetZoneInformation, Args{{z}, {}}, &zone)) return false;
    ZoneRecord record;
    record.zone = static_cast<int>(z);
    record.location = static_cast<uint16_t>(zone.numbers[1]);
    record.effectCount = static_cast<int>(zone.numbers[2]);
    record.byte4 = static_cast<Byte>(zone.numbers[3]);
    for (int e = 0; e < record.effectCount; ++e) {
      Answer effect;
      // Any failure midway returns without touching zones_, so a partial table is never kept.
      if (!send_unchecked(Op::GetEffectInformation, Args{{z, e}, {}}, &effect)) return false;
      record.effects.push_back({static_cast<uint16_t>(effect.numbers[0]),
                                static_cast<uint16_t>(effect.numbers[1]),
                                static_cast<uint16_t>(effect.numbers[2])});
    }
    table.push_back(std::move(record));
  }
  zones_ = std::move(table);
  return true;
}

bool Feature8070ColorLEDEffects::ZoneExists(int64_t zone) {
  // If the table cannot be read, the check fails with the error from that read rather than a zone
  // error.
  if (!ReadZoneTable()) return false;
  std::lock_guard lock(zones_mutex_);
  // With 3 zones, zones 0 to 2 pass, while 3 or -1 fail as Qrp20Error2.
  if (zone >= 0 && zone < static_cast<int64_t>(zones_.size())) return true;
  set_error(Qrp20Error2, "no such zone");
  return false;
}

// Returns a copy taken under the lock; if the table could not be read, the list is empty.
std::vector<IFeature8070ColorLEDEffects::ZoneRecord> Feature8070ColorLEDEffects::zones() {
  (void)ReadZoneTable();
  std::lock_guard lock(zones_mutex_);
  return zones_;
}

bool Feature8070ColorLEDEffects::admit(int op, Args& args) {
  // The version check comes first, so a zone operation that is also gated fails with Qrp20Error7
  // before any table read.
  if (gated(op) && !Available()) {
    set_error(Qrp20Error7, "the feature's version has no such function");
    return false;
  }
  // A call with no numbers skips the zone check.
  if (zone_checked(op) && !args.numbers.empty() && !ZoneExists(args.numbers[0])) return false;
  return true;
}

bool Feature8070ColorLEDEffects::interpret(int op, const Args& args, Answer& a) {
  // The device echoes the zone in numbers[0], so an answer for another zone is refused.
  if (op == Op::GetZoneInformation && a.numbers[0] != args.numbers[0]) {
    set_error(UnexpectedResponse, "zone information for another zone");
    return false;
  }
  return true;
}

bool Feature8070ColorLEDEffects::composite(int op, const Args& args, Answer* answer) {
  if (op == Op::FunctionsAvailable) {
    // Asks the root once more while the version is unknown, then answers from the version alone
    // without sending this operation.
    if (feature_version_.load() == kUnknownVersion) (void)ReadFeatureVersion();
    if (Available()) return true;
    set_error(Qrp20Error7, "the feature's version has no such function");
    return false;
  }
  // Only the two-number form of SetEffectByIdentifiers is mapped here; anything else takes the
  // base path.
  if (op != Op::SetEffectByIdentifiers || args.numbers.size() != 2) {
    return CatalogueFeature::composite(op, args, answer);
  }
  if (!ReadZoneTable()) return false;
  int zone = -1, effect = -1;
  {
    std::lock_guard lock(zones_mutex_);
    // Searches zones in table order and takes the first zone whose location matches and which
    // lists the effect id; the effect's position in that zone becomes the effect index. Example:
    // location 5 on zones 0 and 2, with id 7 only at position 1 of zone 2, gives zone 2, effect 1.
    for (const ZoneRecord& z : zones_) {
      if (z.location != args.numbers[0]) continue;
      for (size_t e = 0; e < z.effects.size(); ++e) {
        if (z.effects[e].id == args.numbers[1]) {
          zone = z.zone;
          effect = static_cast<int>(e);
          break;
        }
      }
      if (zone >= 0) break;
    }
  }
  if (zone < 0) {
    set_error(GeneralFailure, "no zone at that location has that effect");
    return false;
  }
  return Call(Op::SetZoneEffect, Args{{zone, effect}, args.bytes}, answer);
}

// Notifications reach the base only while the remembered version is 1 to 254; before the version
// is known, they are dropped.
void Feature8070ColorLEDEffects::handle_notification(int function,
                                                     const std::vector<Byte>& payload) {
  // No command from here: the version is the one remembered.
  if (!Available()) return;
  CatalogueFeature::handle_notification(function, payload);
}

// Every event becomes onSyncReport carrying the answer's payload; the event spec and swid play no
// part.
void Feature8070ColorLEDEffects::raise(const catalogue::EventSpec&, unsigned, const Answer& v) {
  const std::vector<Byte> payload = v.payload;
  Producer<Report>::produce([payload](Report* s) { s->onSyncReport(payload); },
                            "IFeature8070ColorLEDEffects::Report::onSyncReport");
}

// ---- The operations ----

bool Feature8070ColorLEDEffects::GetDeviceInformation(int* zoneCount, uint16_t* first,
                                                      uint16_t* second) {
  Answer a;
  if (!Call(Op::GetDeviceInformation, {}, &a)) return false;
  put(zoneCount, a.numbers[0]);
  put(first, a.numbers[1]);
  put(second, a.numbers[2]);
  return true;
}

bool Feature8070ColorLEDEffects::GetZoneInformation(int zone, ZoneRecord* record) {
  Answer a;
  if (!Call(Op::GetZoneInformation, Args{{zone}, {}}, &a)) return false;
  if (record) {
    record->zone = zone;
    record->location = static_cast<uint16_t>(a.numbers[1]);
    record->effectCount = static_cast<int>(a.numbers[2]);
    record->byte4 = static_cast<Byte>(a.numbers[3]);
  }
  return true;
}

bool Feature8070ColorLEDEffects::QueryZone(int zone, Byte value, Byte* byte1,
                                           std::vector<Byte>* list) {
  // The list is cleared first, so a failed query leaves it empty.
  if (list) list->clear();
  Answer a;
  if (!Call(Op::QueryZone, Args{{zone, value}, {}}, &a)) return false;
  put(byte1, a.numbers[0]);
  if (list) *list = a.bytes;
  return true;
}

bool Feature8070ColorLEDEffects::GetEffectInformation(int zone, int effect, EffectRecord* record) {
  // The id is set to 0xFFFF first, so a failed call leaves that value in the record.
  if (record) record->id = 0xFFFF;
  Answer a;
  if (!Call(Op::GetEffectInformation, Args{{zone, effect}, {}}, &a)) return false;
  if (record) {
    record->id = static_cast<uint16_t>(a.numbers[0]);
    record->value1 = static_cast<uint16_t>(a.numbers[1]);
    record->value2 = static_cast<uint16_t>(a.numbers[2]);
  }
  return true;
}

bool Feature8070ColorLEDEffects::SetZoneEffect(int zone, int effect,
                                               const std::vector<Byte>& bytes) {
  return Call(Op::SetZoneEffect, Args{{zone, effect}, bytes}, nullptr);
}

bool Feature8070ColorLEDEffects::SetEffectByIdentifiers(uint16_t location, uint16_t effectId,
                                                        const std::vector<Byte>& bytes) {
  return Call(Op::SetEffectByIdentifiers, Args{{location, effectId}, bytes}, nullptr);
}

bool Feature8070ColorLEDEffects::GetNvConfig(uint16_t value, Byte* a, Byte* b, Byte* c) {
  Answer r;
  if (!Call(Op::GetNvConfig, Args{{value}, {}}, &r)) {
    // A refusal for version reasons (Qrp20Error7) is not traced; other failures are.
    if (error_record().err != Qrp20Error7) {
      DEVIO_LOG(log(), kLogDebug, "Feature8070ColorLEDEffects::GetNvConfig failed");
    }
    return false;
  }
  put(a, r.numbers[0]);
  put(b, r.numbers[1]);
  put(c, r.numbers[2]);
  return true;
}

bool Feature8070ColorLEDEffects::SetNvConfig(uint16_t value, Byte a, Byte b, Byte c) {
  return Call(Op::SetNvConfig, Args{{value, a, b, c}, {}}, nullptr);
}

bool Feature8070ColorLEDEffects::Query(Byte byte0, Byte byte1, std::array<uint16_t, 4>* values) {
  Answer a;
  if (!Call(Op::Query, Args{{byte0, byte1}, {}}, &a)) return false;
  if (values) {
    for (size_t i = 0; i < 4; ++i) (*values)[i] = static_cast<uint16_t>(a.numbers[i]);
  }
  return true;
}

bool Feature8070ColorLEDEffects::GetFlags(bool* first, bool* second) {
  Answer a;
  if (!Call(Op::GetFlags, {}, &a)) return false;
  put(first, a.numbers[0]);
  put(second, a.numbers[1]);
  return true;
}

bool Feature8070ColorLEDEffects::SetFlags(bool first, bool second) {
  return Call(Op::SetFlags, Args{{first, second}, {}}, nullptr);
}

bool Feature8070ColorLEDEffects::ReadZone(int zone, Byte* byte0, std::vector<Byte>* list) {
  if (list) list->clear();
  Answer a;
  if (!Call(Op::ReadZone, Args{{zone}, {}}, &a)) return false;
  put(byte0, a.numbers[0]);
  if (list) *list = a.bytes;
  return true;
}

bool Feature8070ColorLEDEffects::ZoneCommand(int zone) {
  return Call(Op::ZoneCommand, Args{{zone}, {}}, nullptr);
}

bool Feature8070ColorLEDEffects::Command(Byte value) {
  return Call(Op::Command, Args{{value}, {}}, nullptr);
}

bool Feature8070ColorLEDEffects::GetZoneState(int zone, Byte* a, Byte* b, Byte* c) {
  Answer r;
  if (!Call(Op::GetZoneState, Args{{zone}, {}}, &r)) return false;
  put(a, r.numbers[0]);
  put(b, r.numbers[1]);
  put(c, r.numbers[2]);
  return true;
}

bool Feature8070ColorLEDEffects::SetZone(int zone, uint16_t value) {
  return Call(Op::SetZone, Args{{zone, value}, {}}, nullptr);
}

}  // namespace devio
