// How Device keeps its response cache across runs: the feature cache file in the
// persistent data directory, read whenever the device is given the directory and written
// once new answers stop arriving and when the device goes.
#include <string_view>

#include "devio/device.h"
#include "devio/device_log.h"
#include "devio/feature_cache.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace devio {

// Appends a separator unless the path already ends in '/' or '\\', so "/data" becomes "/data/" and
// the file name can simply be appended. An empty directory stays empty, which turns off both
// reading and writing. The file is read at once, with the new directory already stored.
void Device::set_persistent_data_directory(std::string directory) {
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
  {
    std::lock_guard lock(cache_mutex_);
    data_directory_ = directory;
  }
  perform_cache_read();
}

std::string Device::persistent_data_directory() {
  std::lock_guard lock(cache_mutex_);
  return data_directory_;
}

// Returns an empty name when no directory is set; otherwise it joins the directory with a name
// built from the transport's pid and path, so each attached device gets its own file.
std::string Device::cache_file_name() {
  const std::string directory = persistent_data_directory();
  if (directory.empty()) return {};
  return directory + feature_cache_file_name(hwdev_->pid(), hwdev_->path());
}

void Device::perform_cache_read() {
  // cache_file_mutex_ keeps a read and a write of the file from overlapping. cache_mutex_ is taken
  // separately and only briefly, for the in-memory fields.
  std::lock_guard file_lock(cache_file_mutex_);
  const std::string directory = persistent_data_directory();
  DEVIO_LOG(device_log(), kLogInfo, "Device::perform_cache_read enter persistent_path=%s",
            directory.c_str());
  if (directory.empty()) {
    DEVIO_LOG(device_log(), kLogInfo, "data cache dir is empty");
    return;
  }
  const std::string file = cache_file_name();
  DEVIO_LOG(device_log(), kLogInfo, "Device::perform_cache_read reading file %s", file.c_str());
  const auto entry = platform::file::inspect(file);
  // A missing file is the normal first run and leaves the dirty flag alone. When inspect returns
  // nothing, the read below is still tried.
  if (entry && entry->kind == platform::file::Kind::Missing) {
    DEVIO_LOG(device_log(), kLogInfo, "Device::perform_cache_read file does not exist");
    return;
  }
  // Whatever is wrong with the file, it is not used, and the next write replaces it.
  auto ignore = [&](const char* why) {
    DEVIO_LOG(device_log(), kLogWarning, "Device::perform_cache_read ignoring %s: %s", file.c_str(),
              why);
    std::lock_guard lock(cache_mutex_);
    cache_dirty_ = true;
  };
  const auto bytes = platform::fs::readFile(file, kMaxFeatureCacheFileBytes);
  if (!bytes) return ignore("cannot be read, or is too large");
  const auto contents = parse_feature_cache(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!contents) return ignore("not a well-formed feature cache");
  if (contents->path != hwdev_->path()) return ignore("written for another device");
  const std::string current = fw_info();
  // An unknown current firmware identity does not reject the file. Instead its label is kept in
  // cache_file_fw_, and cache_file_agrees checks it once the identity is known.
  if (!current.empty() && current != contents->fw) {
    DEVIO_LOG(device_log(), kLogInfo, "cache is incorrect version (%s != %s)... invalidating",
              contents->fw.c_str(), current.c_str());
    std::lock_guard lock(cache_mutex_);
    cache_dirty_ = true;
    return;
  }
  {
    // Answers learnt in this run win over the file's.
    std::lock_guard lock(cache_mutex_);
    for (const auto& [key, answer] : contents->commands) response_cache_.emplace(key, answer);
    if (current.empty()) cache_file_fw_ = contents->fw;
  }
  DEVIO_LOG(device_log(), kLogInfo, "Device::perform_cache_read exit");
}

// Consumes the label left by perform_cache_read. The swap empties cache_file_fw_, so only the
// first call after a read can disagree. With no label, or a matching one, the loaded answers
// stand; otherwise forget() runs, the pre-send firmware check is turned off and the cache is
// marked for rewrite.
bool Device::cache_file_agrees(const std::string& identity) {
  std::string label;
  {
    std::lock_guard lock(cache_mutex_);
    label.swap(cache_file_fw_);
  }
  if (label.empty() || label == identity) return true;
  DEVIO_LOG(device_log(), kLogWarning,
            "feature cache file is labelled %s but its answers are of %s... invalidating",
            label.c_str(), identity.c_str());
  forget();
  fwcheck_before_send_.store(false);  // nothing cached is left to verify
  std::lock_guard lock(cache_mutex_);
  cache_dirty_ = true;
  return false;
}

void Device::perform_cache_write() {
  std::lock_guard file_lock(cache_file_mutex_);
  FeatureCacheFile contents;
  std::string directory;
  {
    std::lock_guard lock(cache_mutex_);
    // Dirty is cleared under the same lock that copies the cache, so an answer stored after this
    // snapshot sets it again and is written next time.
    cache_dirty_ = false;
    directory = data_directory_;
    contents.commands.assign(response_cache_.begin(), response_cache_.end());
  }
  if (directory.empty()) {
    DEVIO_LOG(device_log(), kLogInfo, "perform_cache_write: feature cache path is empty");
    return;
  }
  contents.fw = fw_info();
  // Without a firmware identity the file could not be checked when read back, so nothing is
  // written.
  if (contents.fw.empty()) {
    DEVIO_LOG(device_log(), kLogInfo, "perform_cache_write: fwinfo is empty");
    return;
  }
  contents.path = hwdev_->path();
  const auto text = format_feature_cache(contents);
  if (!text) {
    DEVIO_LOG(device_log(), kLogWarning,
              "perform_cache_write: the firmware identity or path cannot be written");
    return;
  }
  const std::string file = cache_file_name();
  if (!write_file_atomically(file, *text)) {
    DEVIO_LOG(device_log(), kLogWarning, "perform_cache_write: could not write file %s",
              file.c_str());
    return;
  }
  DEVIO_LOG(device_log(), kLogInfo, "wrote feature cache to file %s", file.c_str());
}

}  // namespace devio
