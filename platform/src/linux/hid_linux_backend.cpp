/*
 * Presents hidraw nodes as HID collections through a Backend. Each node is read from sysfs, its
 * report descriptor is parsed into collections, and each collection gets a path
 * "hidraw:<node>:<plug>:<index>". A table of entries keyed by node name, guarded by mutex_, is
 * refreshed by enumerate(), open() and udev events, and each change becomes Arrival or Removal
 * events queued in a shared Hotplug object. The first subscribe() starts one thread that polls a
 * udev monitor and an eventfd, applies uevents through a weak reference to the backend and runs
 * the queued events. Open handles of one plug share a NodeConnection, tracked weakly so it closes
 * with the last handle.
 */
#include "platform/hid_linux.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/debugout.h"
#include "platform/src/linux/hid_linux_descriptor.h"
#include "platform/src/linux/hid_linux_device.h"
#include "platform/src/linux/hid_linux_node.h"
#include "platform/src/linux/hid_linux_sysfs.h"

namespace platform::hid::linux_hid {
namespace {

constexpr const char* kPathPrefix = "hidraw:";

void log(const std::string& line) {
  if (debugout::enabled()) debugout::write("hidraw: " + line + "\n");
}

// One plug of one hidraw node, as it was announced.
struct Entry {
  // Taken from nextPlug_, so each new plug of a node gets a higher number and paths of an older
  // plug no longer match in open().
  uint64_t plug = 0;
  HidrawNode node;
  ParsedDescriptor parsed;
  std::vector<CollectionInfo> infos;
  bool accessDenied = false;  // the last open lacked permission: re-announce on change
};

struct PathParts {
  std::string name;
  uint64_t plug = 0;
  size_t index = 0;
};

// Accepts "hidraw:" + name + ":" + plug + ":" + index with nothing after the index;
// "hidraw:hidraw3:7:1" gives hidraw3, plug 7, index 1. The %c conversion catches trailing text:
// "…:1x" yields 3 matches and is rejected.
bool parsePath(const std::string& path, PathParts& out) {
  if (path.compare(0, 7, kPathPrefix) != 0) return false;
  size_t a = path.find(':', 7);
  size_t b = a == std::string::npos ? a : path.find(':', a + 1);
  if (b == std::string::npos) return false;
  out.name = path.substr(7, a - 7);
  unsigned long long plug = 0, index = 0;
  char extra;
  if (std::sscanf(path.c_str() + a + 1, "%llu:%llu%c", &plug, &index, &extra) != 2) return false;
  out.plug = plug;
  out.index = static_cast<size_t>(index);
  return isHidrawName(out.name);
}

// Subscribers and the queue of events for them. Shared with the backend's thread, which
// may outlive the backend when the last reference to it goes away inside a callback.
struct Hotplug {
  // The counter is nonblocking, so the thread's drain loop stops once it reads zero instead of
  // waiting.
  Hotplug() { wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~Hotplug() { ::close(wakeFd); }
  void wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }

  std::mutex m;
  std::map<uint64_t, HotplugCallback> subscribers;
  uint64_t nextSubscriber = 1;
  std::deque<HotplugEvent> queue;
  bool stop = false;
  // Lets unsubscribe() tell that it runs inside a callback, where waiting for callbackMutex would
  // deadlock.
  std::thread::id dispatcherId;
  std::mutex callbackMutex;  // held while a callback runs
  int wakeFd = -1;
  // Set by the thread once its udev monitor receives (or could not be made).
  bool listening = false;
  std::condition_variable listeningCv;
};

class LinuxHidBackend final : public Backend, public std::enable_shared_from_this<LinuxHidBackend> {
 public:
  explicit LinuxHidBackend(LinuxHidOptions options) : options_(std::move(options)) {
    if (!options_.openNode) {
      options_.openNode = [](const std::string& p, int flags) { return ::open(p.c_str(), flags); };
    }
  }

  // Setting stop under hp_->m and then waking makes the thread leave its poll; the thread holds
  // its own shared_ptr to Hotplug, so the object outlives a detached thread.
  ~LinuxHidBackend() override {
    {
      std::lock_guard<std::mutex> lock(hp_->m);
      hp_->stop = true;
    }
    hp_->wake();
    if (thread_.joinable()) {
      // The last reference may go away on the thread itself; it then ends by itself.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  std::string name() const override { return "hidraw"; }

  // Every listed node is refreshed, entries of nodes no longer listed are removed, and the
  // resulting events are queued before the output is filled in listing order.
  uint32_t enumerate(std::vector<CollectionInfo>& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HotplugEvent> events;
    auto names = listHidrawNames(options_.sysRoot);
    for (const auto& n : names) update(n, false, events);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (std::find(names.begin(), names.end(), it->first) == names.end()) {
        removals(it->second, events);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    announce(std::move(events));
    out.clear();
    for (const auto& n : names) {
      auto it = entries_.find(n);
      if (it == entries_.end()) continue;
      out.insert(out.end(), it->second.infos.begin(), it->second.infos.end());
    }
    return kErrorSuccess;
  }

  uint32_t open(const std::string& path, std::unique_ptr<Device>& out) override {
    PathParts parts;
    if (!parsePath(path, parts)) return kErrorFileNotFound;
    std::lock_guard<std::mutex> lock(mutex_);
    // The node may have been re-plugged since it was listed: look again.
    std::vector<HotplugEvent> events;
    update(parts.name, false, events);
    announce(std::move(events));
    auto it = entries_.find(parts.name);
    if (it == entries_.end() || it->second.plug != parts.plug ||
        parts.index >= it->second.infos.size()) {
      return kErrorFileNotFound;
    }
    Entry& entry = it->second;
    const std::string key = parts.name + ":" + std::to_string(parts.plug);
    // The key includes the plug, so a re-plugged node never reuses the connection of its earlier
    // plug.
    std::shared_ptr<NodeConnection> node = nodes_[key].lock();
    // A node whose reader failed delivers nothing more: the new handle gets a node of its own
    // (the handles still on the failed one keep it until they close).
    if (node && node->failure() != kErrorSuccess) node.reset();
    if (!node) {
      int fd = options_.openNode(entry.node.devNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM) {
          entry.accessDenied = true;
          char ids[16];
          std::snprintf(ids, sizeof ids, "%04x:%04x", entry.node.vendorId, entry.node.productId);
          log(std::string("no permission to open ") + entry.node.devNode + " (" + ids +
              "); install the udev rule " + kUdevRulePath + " and plug the device in again");
          return kErrorAccessDenied;
        }
        if (error == ENOENT || error == ENODEV || error == ENXIO) return kErrorFileNotFound;
        log("cannot open " + entry.node.devNode + ": " + errorText(errorFromErrno(error)));
        return errorFromErrno(error);
      }
      entry.accessDenied = false;
      NodeLayout layout;
      layout.usesReportIds = entry.parsed.usesReportIds;
      for (const auto& caps : entry.parsed.collections) {
        layout.collections.push_back({caps.inputReportIds(), caps.inputReportByteLength});
      }
      node = std::make_shared<NodeConnection>(fd, entry.node.devNode, std::move(layout));
      nodes_[key] = node;
    }
    // Drops the entries whose handles have all closed, so the map does not grow with each plug.
    for (auto i = nodes_.begin(); i != nodes_.end();)
      i = i->second.expired() ? nodes_.erase(i) : ++i;
    nodes_[key] = node;
    out = std::make_unique<LinuxDevice>(entry.infos[parts.index], parts.index,
                                        entry.parsed.usesReportIds, node);
    return kErrorSuccess;
  }

  // Returns once the udev monitor receives, so that a device plugged in afterwards is
  // announced.
  uint32_t subscribe(HotplugCallback callback, uint64_t& id) override {
    if (!callback) return kErrorInvalidParameter;
    std::unique_lock<std::mutex> lock(hp_->m);
    id = hp_->nextSubscriber++;
    hp_->subscribers[id] = std::move(callback);
    if (!thread_.joinable()) {
      // The thread gets its own copy of hp_ and only a weak reference to the backend, which lets
      // the backend be destroyed while the thread runs; with options_.hotplug false the thread
      // only runs queued events.
      thread_ = std::thread(&LinuxHidBackend::run, hp_, weak_from_this(), options_.hotplug);
    }
    // The thread sets listening even when no monitor could be made, so this wait ends whether or
    // not udev is available.
    hp_->listeningCv.wait(lock, [&] { return hp_->listening; });
    return kErrorSuccess;
  }

  void unsubscribe(uint64_t id) override {
    {
      std::lock_guard<std::mutex> lock(hp_->m);
      hp_->subscribers.erase(id);
      // From inside a callback the dispatcher already holds callbackMutex; the id is erased, so
      // deliver() skips it for later events.
      if (std::this_thread::get_id() == hp_->dispatcherId) return;
    }
    std::lock_guard<std::mutex> wait(hp_->callbackMutex);  // a running callback ends first
  }

 private:
  // Brings the entry of one node up to date (mutex_ held). A node whose HID device or
  // descriptor changed, or `replug`, gets a new plug: its old paths leave, new ones come.
  void update(const std::string& nodeName, bool replug, std::vector<HotplugEvent>& events) {
    HidrawNode node;
    bool present = readHidrawNode(options_.sysRoot, options_.devRoot, nodeName, node);
    auto it = entries_.find(nodeName);
    if (it != entries_.end()) {
      // Same HID device and identical descriptor bytes mean nothing to announce; otherwise Removal
      // events for the old paths precede the Arrival events for the new ones.
      if (present && !replug && it->second.node.hidId == node.hidId &&
          it->second.node.descriptor == node.descriptor) {
        return;
      }
      removals(it->second, events);
      entries_.erase(it);
    }
    if (!present) return;
    Entry entry;
    entry.plug = ++nextPlug_;
    entry.parsed = parseReportDescriptor(node.descriptor);
    for (size_t i = 0; i < entry.parsed.collections.size(); ++i) {
      CollectionInfo info;
      info.path = std::string(kPathPrefix) + nodeName + ":" + std::to_string(entry.plug) + ":" +
                  std::to_string(i);
      char col[32];
      // A 1-based two-digit suffix: collection 0 becomes "&col01", collection 11 "&col12".
      std::snprintf(col, sizeof col, "&col%02zu", i + 1);
      info.instanceId = asciiLower(node.hidDevice + col);
      info.parentId = asciiLower(node.parentPath);
      info.port = node.usbPort;
      info.bus = node.bus;
      info.attributes = {node.vendorId, node.productId, node.version};
      info.caps = entry.parsed.collections[i];
      info.product = node.product;
      info.serial = node.serial;
      info.phys = node.phys;
      events.push_back({HotplugEvent::Kind::Arrival, info.path});
      entry.infos.push_back(std::move(info));
    }
    entry.node = std::move(node);
    entries_[nodeName] = std::move(entry);
  }

  static void removals(const Entry& entry, std::vector<HotplugEvent>& events) {
    for (const auto& info : entry.infos) events.push_back({HotplugEvent::Kind::Removal, info.path});
  }

  // Queues events for the subscribers (mutex_ held, so that they keep their order).
  void announce(std::vector<HotplugEvent> events) {
    if (events.empty()) return;
    std::lock_guard<std::mutex> lock(hp_->m);
    // With no subscribers the events are dropped, not kept for a later subscriber.
    if (hp_->subscribers.empty()) return;
    for (auto& e : events) hp_->queue.push_back(std::move(e));
    hp_->wake();
  }

  void onUevent(const std::string& action, const std::string& nodeName) {
    if (!isHidrawName(nodeName)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HotplugEvent> events;
    auto it = entries_.find(nodeName);
    if (action == "remove") {
      // The descriptor is gone by now: announce what was remembered.
      if (it != entries_.end()) {
        removals(it->second, events);
        entries_.erase(it);
      }
    } else if (action == "add" || action == "change") {
      // A node we could not open may be ours to open now (a rule or ACL was applied).
      update(nodeName, it != entries_.end() && it->second.accessDenied, events);
    }
    announce(std::move(events));
  }

  static void run(std::shared_ptr<Hotplug> hp, std::weak_ptr<LinuxHidBackend> backend,
                  bool hotplug) {
    {
      std::lock_guard<std::mutex> lock(hp->m);
      hp->dispatcherId = std::this_thread::get_id();
    }
    udev* u = nullptr;
    udev_monitor* monitor = nullptr;
    if (hotplug) {
      u = udev_new();
      monitor = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
      if (monitor) {
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
        if (udev_monitor_enable_receiving(monitor) < 0) {
          udev_monitor_unref(monitor);
          monitor = nullptr;
        }
      }
      if (!monitor) log("no udev monitor: devices plugged in later go unnoticed");
    }
    {
      std::lock_guard<std::mutex> lock(hp->m);
      hp->listening = true;
    }
    hp->listeningCv.notify_all();
    for (;;) {
      pollfd fds[2] = {{hp->wakeFd, POLLIN, 0},
                       {monitor ? udev_monitor_get_fd(monitor) : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      uint64_t drained;
      // Empties the eventfd counter so the next poll blocks until a new wake.
      while (::read(hp->wakeFd, &drained, sizeof drained) > 0) {
      }
      {
        std::lock_guard<std::mutex> lock(hp->m);
        if (hp->stop) break;
      }
      // Receives only when the monitor descriptor reported readiness, so the call does not block
      // the loop.
      if (monitor && fds[1].revents != 0) {
        if (udev_device* dev = udev_monitor_receive_device(monitor)) {
          const char* action = udev_device_get_action(dev);
          const char* sysname = udev_device_get_sysname(dev);
          if (action && sysname) {
            // Once the backend is gone the uevent is ignored, but events already queued are still
            // delivered.
            if (auto self = backend.lock()) self->onUevent(action, sysname);
          }
          udev_device_unref(dev);
        }
      }
      if (!deliver(*hp)) break;
    }
    if (monitor) udev_monitor_unref(monitor);
    if (u) udev_unref(u);
  }

  // Runs the queued events; false when the backend is stopping.
  static bool deliver(Hotplug& hp) {
    std::unique_lock<std::mutex> lock(hp.m);
    while (!hp.queue.empty() && !hp.stop) {
      HotplugEvent event = std::move(hp.queue.front());
      hp.queue.pop_front();
      std::vector<uint64_t> ids;
      // The ids are copied under hp.m and the lock released, so callbacks may subscribe,
      // unsubscribe or trigger announce() without deadlock; each id is looked up again before its
      // call, skipping one removed meanwhile.
      for (const auto& [id, cb] : hp.subscribers) ids.push_back(id);
      lock.unlock();
      for (uint64_t id : ids) {
        // Held across the lookup and the call, so an unsubscribe() on another thread returns only
        // after this call has ended.
        std::lock_guard<std::mutex> running(hp.callbackMutex);
        HotplugCallback cb;
        {
          std::lock_guard<std::mutex> l(hp.m);
          if (hp.stop) return false;
          auto it = hp.subscribers.find(id);
          if (it == hp.subscribers.end()) continue;
          // A copy, so the callback stays valid even if it unsubscribes itself while running.
          cb = it->second;
        }
        cb(event);
      }
      lock.lock();
    }
    return !hp.stop;
  }

  LinuxHidOptions options_;

  std::mutex mutex_;  // the table of nodes
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::weak_ptr<NodeConnection>> nodes_;
  uint64_t nextPlug_ = 0;

  std::shared_ptr<Hotplug> hp_ = std::make_shared<Hotplug>();
  std::thread thread_;
};

}  // namespace

// The backend must live in a shared_ptr, since subscribe() takes weak_from_this() for its thread.
std::shared_ptr<Backend> makeLinuxHidBackend(LinuxHidOptions options) {
  return std::make_shared<LinuxHidBackend>(std::move(options));
}

}  // namespace platform::hid::linux_hid
