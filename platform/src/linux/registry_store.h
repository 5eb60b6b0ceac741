// Loading and atomically replacing a hive file. Internal to the registry module.
#pragma once

#include <functional>
#include <string>

#include "platform/src/registry_model.h"

namespace platform::registry::detail {

// The largest hive file read. The tool's own settings take a few kilobytes (a profile backup
// about 13 KB); a file a thousand times that is not one of ours.
inline constexpr size_t kMaxHiveBytes = 4 * 1024 * 1024;

// Reads the hive whole (a missing file is an empty hive). A rename replaces the file at once,
// so no lock is needed to see either the old or the new hive; this keeps a read-only
// machine hive readable.
Status loadHive(Hive hive, HiveData& out);

// Applies `change` to the current hive under the hive's writer lock and replaces the file
// when `change` returns kSuccess and sets `changed`. Returns what `change` returned, or the
// failure of reading or writing.
Status updateHive(Hive hive, const std::function<Status(HiveData&, bool& changed)>& change);

// Records a failure for lastError() and returns `status`.
Status fail(Status status, std::string message);

}  // namespace platform::registry::detail
