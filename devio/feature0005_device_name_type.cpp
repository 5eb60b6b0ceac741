/*
 * Implements the device name and type feature and registers it under id 0x0005. GetCount and
 * GetDeviceType send cached one-byte queries, on functions 0 and 2. GetDeviceName asks for the
 * name's length through GetCount, then fetches chunks through GetDeviceNameChunk (function 1) at
 * growing offsets until the length is reached. It keeps the result in name_ under name_mutex_, so
 * the device is read once per object.
 */
#include "devio/feature0005_device_name_type.h"

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature0005DeviceNameType");

}  // namespace

void register_feature0005_device_name_type() {
  // Passes g_log so the registry's "included" line carries this class's tag.
  register_feature_class<Feature0005DeviceNameType>(0x0005, &g_log);
}

Feature0005DeviceNameType::Feature0005DeviceNameType(Byte index, std::weak_ptr<IDevice> device)
    : Feature(0x0005, index, std::move(device)) {}

bool Feature0005DeviceNameType::GetCount(int* count) {
  std::vector<Byte> r;
  // r[0] is read right after success, so the query asks for at least one byte.
  if (!sendFeatureQuery(Query(0).need(1).cached(1), r)) return false;
  if (count) *count = r[0];
  DEVIO_LOG(g_log, kLogDebug, "Feature0005DeviceNameType::GetCount(*count = %d)", r[0]);
  return true;
}

bool Feature0005DeviceNameType::GetDeviceNameChunk(int offset, std::string* chunk) {
  std::vector<Byte> r;
  // The offset travels as a single byte.
  if (!sendFeatureCommand(1, {static_cast<Byte>(offset)}, r, 1)) return false;
  if (chunk) chunk->assign(r.begin(), r.end());
  return true;
}

bool Feature0005DeviceNameType::GetDeviceName(std::string* name) {
  std::lock_guard lock(name_mutex_);
  // A failed fetch leaves name_known_ false, so the next call starts over from GetCount.
  if (!name_known_) {
    int length = 0;
    if (!GetCount(&length)) return false;
    std::string collected;
    // Example: with a length of 20 and 16-byte answers, the first pass appends 16 bytes, and the
    // second asks at offset 16 and keeps 4.
    while (static_cast<int>(collected.size()) < length) {
      std::string chunk;
      if (!GetDeviceNameChunk(static_cast<int>(collected.size()), &chunk)) return false;
      // Without this check an empty answer would never advance the offset and the loop would not
      // end.
      if (chunk.empty()) {
        set_error(EmptyResponse);
        return false;
      }
      // The answer is padded to the report's length: keep only what the name still needs.
      collected.append(chunk, 0, static_cast<size_t>(length) - collected.size());
    }
    name_ = std::move(collected);
    name_known_ = true;
  }
  if (name) *name = name_;
  DEVIO_LOG(g_log, kLogDebug, "Feature0005DeviceNameType::GetDeviceName(*name = %s)",
            name_.c_str());
  return true;
}

// Widens the single-byte type read by the Byte overload.
bool Feature0005DeviceNameType::GetDeviceType(int* type) {
  Byte t = 0;
  if (!GetDeviceType(&t)) return false;
  if (type) *type = t;
  return true;
}

bool Feature0005DeviceNameType::GetDeviceType(Byte* type) {
  std::vector<Byte> r;
  if (!sendFeatureQuery(Query(2).need(1).cached(1), r)) return false;
  if (type) *type = r[0];
  DEVIO_LOG(g_log, kLogDebug, "Feature0005DeviceNameType::GetDeviceType(*type = %d)", r[0]);
  return true;
}

}  // namespace devio
