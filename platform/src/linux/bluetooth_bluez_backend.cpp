// The Bluetooth backend for real machines: bluetoothd's D-Bus API (org.bluez) through sd-bus.
//
// bluetoothd's objects are read once (GetManagedObjects) and then followed through the
// object manager's and the properties' signals, so that every query is answered from
// memory. One worker thread owns the connection after start: it dispatches the signals,
// sends the method calls that callers hand it and delivers events and notified values to
// the subscribers. bluetoothd may come and go; while it is away there are no radios.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/bluetooth.h"
#include "platform/src/linux/bluetooth_bluez_message.h"
#include "platform/src/bluetooth_bluez_model.h"

namespace platform::bluetooth {
namespace bluez {
namespace {

constexpr const char* kService = "org.bluez";
// The sd-bus timeout for calls the worker sends, in microseconds; kCallWait gives waiting callers
// two seconds more, so normally the bus time-out finishes a Call before its caller gives up.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;  // a GATT request may take a few intervals
constexpr std::chrono::milliseconds kCallWait{12'000};
// Shorter limit for the blocking calls start() makes on the caller's thread before any worker
// exists.
constexpr uint64_t kStartCallTimeoutUsec = 5'000'000;

// ASCII-only lower-casing, applied to radio ids and GATT paths before they are compared or stored.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A method call handed to the worker. `append` adds the arguments, `read` takes the reply
// apart; both run on the worker.
struct Call {
  std::string path, interface, member;
  std::function<int(sd_bus_message*)> append;
  std::function<uint32_t(sd_bus_message*)> read;
  std::mutex m;
  std::condition_variable cv;
  // Set only under m by finish(); waiters use it as their wait predicate, so a finish that happens
  // before the wait starts is not missed.
  bool done = false;
  uint32_t error = 0;

  // Only the first finish takes effect; any later one returns without changing error or notifying.
  void finish(uint32_t e) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (done) return;
      done = true;
      error = e;
    }
    cv.notify_all();
  }
};

// Maps the D-Bus error name of an error reply to the module's error numbers; a reply without error
// info passes nullptr on.
uint32_t errorOfReply(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  return errorFromName(e != nullptr ? e->name : nullptr);
}

}  // namespace

struct Core {
  explicit Core(std::string address) : address(std::move(address)) {}
  // Runs when the last shared_ptr to the core goes, which may be on the worker after the backend
  // is gone; flushing sends what sd-bus still holds before closing.
  ~Core() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Bus to connect to; empty means the system bus.
  const std::string address;

  // ---- Start ----
  std::mutex startMutex;
  bool started = false;
  std::thread worker;
  // Set by loop() so that call() can tell it is running on the worker and use callHere instead of
  // queueing a request for itself.
  std::atomic<std::thread::id> workerId{};

  // ---- What m guards ----
  std::mutex m;
  Model model;
  std::string owner;  // bluetoothd's unique name; empty while it is away
  std::map<uint64_t, EventCallback> subscribers;
  struct ValueSubscription {
    std::string characteristic;  // object path
    uint16_t handle = 0;
    ValueCallback callback;
  };
  std::map<uint64_t, ValueSubscription> valueSubscriptions;
  // One counter for event and value subscriptions, so an id is never in both maps; it starts at 1.
  uint64_t nextId = 1;
  // Calls waiting for the worker to send them; loop() takes the whole queue at once each round.
  std::deque<std::shared_ptr<Call>> requests;
  // What the worker still has to hand to subscribers, in order.
  struct Delivery {
    bool isValue = false;
    Event event;
    std::string characteristic;
    std::vector<uint8_t> value;
  };
  // Filled by queue() under m and emptied by deliver(), in the order the model reported changes,
  // each change's events before its values.
  std::deque<Delivery> pending;
  bool stop = false;
  // Makes the model reset happen once per loss, so repeated failures of sd_bus_process while
  // bluetoothd is away queue no new events.
  bool lost = false;  // the connection broke

  // Held while a callback runs, so that unsubscribing can wait for it.
  std::mutex callbackMutex;
  // The thread inside deliver(), so that a callback that unsubscribes does not lock callbackMutex
  // again on the thread that already holds it.
  std::atomic<std::thread::id> dispatcherId{};

  // ---- The worker's own ----
  sd_bus* bus = nullptr;
  int wakeFd = -1;
  // Used only on the worker: issue adds entries, onReply and failInflight remove them.
  std::map<uint64_t, std::shared_ptr<Call>> inflight;  // by request cookie

  // ---- Start-up (caller's thread, before the worker exists) ----
  uint32_t start() {
    std::lock_guard<std::mutex> lock(startMutex);
    // Once started, later calls do nothing; started is never cleared.
    if (started) return 0;
    if (bus != nullptr) {  // the remains of a start that failed
      sd_bus_flush_close_unref(bus);
      bus = nullptr;
    }
    int r;
    if (address.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
      // The connection is marked as going to a message bus rather than to a direct peer, so sd-bus
      // registers with it as a bus client.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      // No message bus: as good as a machine without a Bluetooth stack.
      if (bus != nullptr) bus = sd_bus_flush_close_unref(bus);
      return hid::kErrorModNotFound;
    }
    // Senders are checked in the handler: sd-bus does not match a well-known sender name
    // against the unique names that messages carry.
    static const char* const kRules[] = {
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'",
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
    };
    for (const char* rule : kRules) {
      // The matches are in place before the objects are read, so a signal sent between
      // GetManagedObjects and the worker's first round waits on the connection instead of being
      // missed.
      r = sd_bus_add_match(bus, nullptr, rule, &Core::onSignal, this);
      if (r < 0) {
        bus = sd_bus_flush_close_unref(bus);
        return hid::kErrorModNotFound;
      }
    }
    // Owner and objects are read synchronously here; an owner whose objects cannot be read counts
    // as absent, so the model starts empty.
    std::string found = ownerNow();
    std::map<std::string, Interfaces> objects;
    if (!found.empty() && managedObjectsNow(objects) != 0) found.clear();
    {
      std::lock_guard<std::mutex> l(m);
      owner = found;
      Model::Change ignored;  // nobody has subscribed yet
      model.reset(std::move(objects), ignored);
    }
    // The worker polls this eventfd next to the bus socket; writing to it wakes the worker for new
    // requests or for stop.
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
      bus = sd_bus_flush_close_unref(bus);
      return hid::kErrorNotEnoughMemory;
    }
    // Any failure above leaves started false, so the next ensureStarted tries again from scratch.
    started = true;
    return 0;
  }

  // Asks the bus daemon for bluetoothd's unique name; empty when it is not running or the call
  // failed.
  std::string ownerNow() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string result;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetNameOwner") >= 0 &&
        sd_bus_message_append(call, "s", kService) >= 0 &&
        sd_bus_call(bus, call, kStartCallTimeoutUsec, &error, &reply) >= 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr) result = name;
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
  }

  uint32_t managedObjectsNow(std::map<std::string, Interfaces>& out) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    uint32_t result = hid::kErrorGenFailure;
    // Success leaves result 0; a failed call gives the error number of its D-Bus error name, and a
    // reply that does not parse gives kErrorGenFailure.
    int r = sd_bus_call_method(bus, kService, "/", "org.freedesktop.DBus.ObjectManager",
                               "GetManagedObjects", &error, &reply, "");
    if (r >= 0) {
      result = readObjects(reply, out) >= 0 ? 0 : hid::kErrorGenFailure;
    } else {
      result = errorFromName(error.name);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
  }

  // ---- Signals (worker) ----
  static int onSignal(sd_bus_message* msg, void* userdata, sd_bus_error*) {
    // Always returns 0 so sd-bus goes on with other matches; a malformed signal is ignored in
    // handleSignal.
    static_cast<Core*>(userdata)->handleSignal(msg);
    return 0;
  }

  void handleSignal(sd_bus_message* msg) {
    const char* interface = sd_bus_message_get_interface(msg);
    const char* member = sd_bus_message_get_member(msg);
    const char* sender = sd_bus_message_get_sender(msg);
    const char* objectPath = sd_bus_message_get_path(msg);
    if (interface == nullptr || member == nullptr) return;
    const std::string iface = interface, name = member;

    // Owner changes come from the bus daemon, so they are handled before the sender check: an
    // empty new owner empties the model and queues the removals, a new owner gets its objects read
    // again.
    if (iface == "org.freedesktop.DBus" && name == "NameOwnerChanged") {
      const char *service = nullptr, *before = nullptr, *after = nullptr;
      if (sd_bus_message_read(msg, "sss", &service, &before, &after) < 0) return;
      if (service == nullptr || std::string(service) != kService) return;
      const std::string now = after != nullptr ? after : "";
      {
        std::lock_guard<std::mutex> lock(m);
        owner = now;
        if (now.empty()) {
          Model::Change change;
          model.reset({}, change);
          queue(change);
        }
      }
      // Runs without m, since refreshObjects only sends the request and its reply handler takes m
      // when the reply arrives.
      if (!now.empty()) refreshObjects();
      return;
    }

    {
      std::lock_guard<std::mutex> lock(m);
      // Only signals from bluetoothd's current unique name count; whatever arrives while it is
      // away is dropped.
      if (owner.empty() || sender == nullptr || owner != sender) return;
    }
    Model::Change change;
    if (iface == "org.freedesktop.DBus.ObjectManager" && name == "InterfacesAdded") {
      const char* path = nullptr;
      Interfaces interfaces;
      // A signal that fails to parse changes nothing; the model is updated only from complete
      // messages.
      if (sd_bus_message_read(msg, "o", &path) < 0 || readInterfaces(msg, interfaces) < 0) return;
      std::lock_guard<std::mutex> lock(m);
      model.add(path, interfaces, change);
      queue(change);
    } else if (iface == "org.freedesktop.DBus.ObjectManager" && name == "InterfacesRemoved") {
      const char* path = nullptr;
      std::vector<std::string> interfaces;
      if (sd_bus_message_read(msg, "o", &path) < 0 || readStrings(msg, interfaces) < 0) return;
      std::lock_guard<std::mutex> lock(m);
      model.remove(path, interfaces, change);
      queue(change);
    } else if (iface == "org.freedesktop.DBus.Properties" && name == "PropertiesChanged") {
      const char* changedInterface = nullptr;
      Props props;
      std::vector<std::string> invalidated;
      if (objectPath == nullptr || sd_bus_message_read(msg, "s", &changedInterface) < 0 ||
          readProps(msg, props) < 0 || readStrings(msg, invalidated) < 0) {
        return;
      }
      std::lock_guard<std::mutex> lock(m);
      // Every PropertiesChanged under /org/bluez from bluetoothd reaches the model, which decides
      // which interfaces and properties matter.
      model.changed(objectPath, changedInterface, props, invalidated, change);
      queue(change);
    }
  }

  // bluetoothd came (back): read its objects again.
  void refreshObjects() {
    // Sent asynchronously, since this runs on the worker; until the reply arrives queries still
    // see the model as it was.
    auto call = std::make_shared<Call>();
    call->path = "/";
    call->interface = "org.freedesktop.DBus.ObjectManager";
    call->member = "GetManagedObjects";
    call->read = [this](sd_bus_message* reply) -> uint32_t {
      std::map<std::string, Interfaces> objects;
      if (readObjects(reply, objects) < 0) return hid::kErrorGenFailure;
      std::lock_guard<std::mutex> lock(m);
      Model::Change change;
      // The full set replaces the model, and the resulting change goes to subscribers like that of
      // any signal.
      model.reset(std::move(objects), change);
      queue(change);
      return 0;
    };
    issue(call);
  }

  // m held.
  void queue(Model::Change& change) {
    // Moves the events and values out of change into pending; change is left with moved-from
    // entries and is not used again.
    for (auto& e : change.events) {
      Delivery d;
      d.event = std::move(e);
      pending.push_back(std::move(d));
    }
    for (auto& [characteristic, value] : change.values) {
      Delivery d;
      d.isValue = true;
      d.characteristic = characteristic;
      d.value = std::move(value);
      pending.push_back(std::move(d));
    }
  }

  // ---- Method calls ----
  // From any thread; waits for the reply (at most kCallWait).
  uint32_t call(const std::shared_ptr<Call>& c) {
    // On the worker, queueing would block forever: the worker would be waiting for itself to send
    // the request.
    if (workerId.load() == std::this_thread::get_id()) return callHere(c);
    {
      std::lock_guard<std::mutex> lock(m);
      // After stop nothing takes requests off the queue any more, so a new call fails at once
      // instead of waiting out kCallWait.
      if (stop) return hid::kErrorOperationAborted;
      requests.push_back(c);
    }
    wake();
    std::unique_lock<std::mutex> lock(c->m);
    // On a time-out the Call stays shared with the queue or the inflight map, and the worker may
    // still finish it later; the caller no longer looks.
    if (!c->cv.wait_for(lock, kCallWait, [&] { return c->done; })) return hid::kErrorTimeout;
    return c->error;
  }

  // Without waiting for the reply.
  void send(const std::shared_ptr<Call>& c) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (stop) return;
      requests.push_back(c);
    }
    wake();
  }

  // On the worker, from inside a callback: the worker cannot wait for itself, so the call
  // blocks it until the reply is there.
  uint32_t callHere(const std::shared_ptr<Call>& c) {
    sd_bus_message* msg = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t result = hid::kErrorGenFailure;
    int r = sd_bus_message_new_method_call(bus, &msg, kService, c->path.c_str(),
                                           c->interface.c_str(), c->member.c_str());
    if (r >= 0 && c->append) r = c->append(msg);
    if (r >= 0) {
      r = sd_bus_call(bus, msg, kCallTimeoutUsec, &error, &reply);
      if (r >= 0) {
        result = c->read ? c->read(reply) : 0;
      } else {
        // sd-bus reports a call that ran out of time as -ETIMEDOUT; other failures map by error
        // name, and a message that could not be built stays kErrorGenFailure.
        result = r == -ETIMEDOUT ? hid::kErrorTimeout : errorFromName(error.name);
      }
    }
    sd_bus_message_unref(msg);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // Finished like any other Call, so its state matches the result returned directly.
    c->finish(result);
    return result;
  }

  // Worker: sends a request; the reply arrives through onReply.
  void issue(const std::shared_ptr<Call>& c) {
    sd_bus_message* msg = nullptr;
    int r = sd_bus_message_new_method_call(bus, &msg, kService, c->path.c_str(),
                                           c->interface.c_str(), c->member.c_str());
    if (r >= 0 && c->append) r = c->append(msg);
    // The reply comes back to onReply with this core; passing no slot leaves the pending call
    // owned by sd-bus until it is answered or times out.
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, msg, &Core::onReply, this, kCallTimeoutUsec);
    uint64_t cookie = 0;
    // The cookie is read after sending, once the message has its serial, and keys the Call in
    // inflight.
    if (r >= 0) r = sd_bus_message_get_cookie(msg, &cookie);
    sd_bus_message_unref(msg);
    if (r < 0) {
      // A lost connection gives kErrorDeviceNotConnected so callers can tell it apart from other
      // failures.
      c->finish(r == -ENOTCONN || r == -ECONNRESET ? hid::kErrorDeviceNotConnected
                                                   : hid::kErrorGenFailure);
      return;
    }
    // Stored only after a successful send, so every entry in inflight still has an answer to come
    // from sd-bus.
    inflight[cookie] = c;
  }

  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* core = static_cast<Core*>(userdata);
    uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return 0;
    auto it = core->inflight.find(cookie);
    // A reply whose cookie is not in inflight, such as one already failed by failInflight, is
    // ignored.
    if (it == core->inflight.end()) return 0;
    std::shared_ptr<Call> c = std::move(it->second);
    core->inflight.erase(it);
    // Error replies finish with the mapped error and never reach read, which only parses
    // successful replies.
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      c->finish(errorOfReply(reply));
    } else {
      c->finish(c->read ? c->read(reply) : 0);
    }
    return 0;
  }

  void wake() {
    const uint64_t one = 1;
    // An eventfd adds to its counter, so several wakes before the worker looks make one readable
    // event; a failed write is ignored.
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }

  // ---- The worker ----
  static void run(std::shared_ptr<Core> self) { self->loop(); }

  // Each round sends the queued requests, lets sd-bus process all it has, delivers the resulting
  // changes, then polls until the bus or the eventfd needs attention.
  void loop() {
    workerId = std::this_thread::get_id();
    for (;;) {
      std::deque<std::shared_ptr<Call>> toSend;
      {
        std::lock_guard<std::mutex> lock(m);
        if (stop) break;
        // Requests are swapped out under m and sent without it, because the append callbacks and
        // sd-bus run during sending.
        toSend.swap(requests);
      }
      for (auto& c : toSend) issue(c);
      toSend.clear();
      int r;
      // sd_bus_process returns a positive number while it did work, 0 when idle and a negative
      // number once the connection failed.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      // Delivered before the error check, so changes processed before a failure still reach
      // subscribers.
      deliver();
      if (r < 0) {
        // The connection is gone: what was asked can no longer be answered, and what
        // bluetoothd had is as good as gone.
        failInflight(hid::kErrorDeviceNotConnected);
        {
          std::lock_guard<std::mutex> lock(m);
          if (stop) break;
          // The emptying events are queued once per loss: when bluetoothd was known, or on the
          // first failure while the owner was already empty.
          if (!owner.empty() || !lost) {
            Model::Change change;
            model.reset({}, change);
            owner.clear();
            queue(change);
          }
          lost = true;
        }
        deliver();
        // A broken connection is not reopened here; the worker sleeps on the eventfd until a wake,
        // and after stop the next round ends the loop.
        waitForWake(-1);
        continue;
      }
      uint64_t until = 0;
      int timeout = -1;
      // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX
      // when nothing is due; it is turned into poll's relative milliseconds.
      if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t now =
            static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
        // Rounded up so poll does not return early and spin: 1500 microseconds left gives 2 ms, a
        // deadline already passed gives 0.
        timeout = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {wakeFd, POLLIN, 0}};
      // EINTR just starts the next round; any other poll failure ends the worker.
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      // Drained every round whether or not the eventfd fired, because the next round handles
      // whatever the wakes announced.
      drainWake();
    }
    // After the loop, every sent and every queued Call ends with kErrorOperationAborted, so no
    // caller waits out kCallWait.
    failInflight(hid::kErrorOperationAborted);
    std::deque<std::shared_ptr<Call>> left;
    {
      std::lock_guard<std::mutex> lock(m);
      left.swap(requests);
    }
    for (auto& c : left) c->finish(hid::kErrorOperationAborted);
  }

  void waitForWake(int timeout) {
    pollfd fd{wakeFd, POLLIN, 0};
    (void)::poll(&fd, 1, timeout);
    drainWake();
  }

  void drainWake() {
    uint64_t value;
    // The fd is non-blocking, so the loop ends once a read fails with nothing left in the counter.
    while (::read(wakeFd, &value, sizeof value) > 0) {
    }
  }

  void failInflight(uint32_t error) {
    // Moved out first because finish can wake callers; inflight is then cleared, since a
    // moved-from map is only valid, not guaranteed empty.
    auto calls = std::move(inflight);
    inflight.clear();
    for (auto& [cookie, c] : calls) c->finish(error);
  }

  // Hands what happened to the subscribers, outside m and in order.
  void deliver() {
    // Held for the whole delivery, so waitForCallbacks on another thread blocks until the running
    // callbacks have returned.
    std::lock_guard<std::mutex> running(callbackMutex);
    dispatcherId = std::this_thread::get_id();
    for (;;) {
      Delivery d;
      std::vector<std::pair<uint64_t, EventCallback>> eventTargets;
      std::vector<std::pair<uint64_t, ValueSubscription>> valueTargets;
      {
        std::lock_guard<std::mutex> lock(m);
        // Stops at once after stop is set; entries not yet delivered stay in pending.
        if (pending.empty() || stop) break;
        d = std::move(pending.front());
        pending.pop_front();
        if (d.isValue) {
          // Targets are copied under m and called without it, so a callback can subscribe or
          // unsubscribe without deadlocking on m.
          for (const auto& [id, s] : valueSubscriptions) {
            if (s.characteristic == d.characteristic) valueTargets.emplace_back(id, s);
          }
        } else {
          for (const auto& [id, cb] : subscribers) eventTargets.emplace_back(id, cb);
        }
      }
      for (auto& [id, cb] : eventTargets) {
        // Checked again just before each call: a subscription removed while an earlier callback
        // ran is skipped.
        if (stillSubscribed(id, false)) cb(d.event);
      }
      for (auto& [id, s] : valueTargets) {
        // Value callbacks get the handle given when subscribing, not the object path.
        if (stillSubscribed(id, true)) s.callback(s.handle, d.value);
      }
    }
    dispatcherId = std::thread::id{};
  }

  bool stillSubscribed(uint64_t id, bool value) {
    std::lock_guard<std::mutex> lock(m);
    return value ? valueSubscriptions.count(id) != 0 : subscribers.count(id) != 0;
  }

  // After removing a subscription: waits for a callback that may be running now.
  void waitForCallbacks() {
    // On the dispatching thread, inside a callback, this returns at once instead of locking
    // callbackMutex a second time.
    if (dispatcherId.load() == std::this_thread::get_id()) return;
    // Taking and releasing the mutex is the whole wait: it is free only once the running deliver()
    // has returned.
    std::lock_guard<std::mutex> wait(callbackMutex);
  }
};

namespace {

// A handle on one vendor service object; attribute handles are looked up again in the model on
// each request, so they stop resolving once bluetoothd drops the objects.
class BluezGattService final : public GattService {
 public:
  BluezGattService(std::shared_ptr<Core> core, std::string path, std::string service)
      : core_(std::move(core)), path_(std::move(path)), service_(std::move(service)) {}
  ~BluezGattService() override { close(); }

  const std::string& path() const override { return path_; }

  uint32_t services(std::vector<GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    Model::Attribute a;
    // A service that is present but has no service attribute in the model counts as not connected.
    if (!core_->model.serviceAttribute(service_, a)) return hid::kErrorDeviceNotConnected;
    out.push_back(a.attribute);
    return 0;
  }

  uint32_t includedServices(uint16_t service, std::vector<GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    // Only this handle's own service handle is accepted; any other gives kErrorNotFound.
    if (!isOurService(service)) return kErrorNotFound;
    for (const auto& a : core_->model.includedServices(service_)) out.push_back(a.attribute);
    return 0;
  }

  uint32_t characteristics(uint16_t service, std::vector<GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    if (!isOurService(service)) return kErrorNotFound;
    for (const auto& a : core_->model.characteristics(service_)) out.push_back(a.attribute);
    return 0;
  }

  uint32_t descriptors(uint16_t characteristic, std::vector<GattAttribute>& out) override {
    out.clear();
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    const std::string path = characteristicPath(characteristic);
    if (path.empty()) return kErrorNotFound;
    for (const auto& a : core_->model.descriptors(path)) out.push_back(a.attribute);
    return 0;
  }

  uint32_t readValue(uint16_t characteristic, std::vector<uint8_t>& out) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      if (uint32_t e = usable()) return e;
      path = characteristicPath(characteristic);
    }
    // The D-Bus call runs after m is released, because call() waits for the worker, which needs m
    // to handle signals.
    if (path.empty()) return kErrorNotFound;
    return readFrom(path, "org.bluez.GattCharacteristic1", out);
  }

  uint32_t readDescriptor(uint16_t descriptor, std::vector<uint8_t>& out) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      if (uint32_t e = usable()) return e;
      path = descriptorPath(descriptor);
    }
    if (path.empty()) return kErrorNotFound;
    return readFrom(path, "org.bluez.GattDescriptor1", out);
  }

  uint32_t setClientConfiguration(uint16_t descriptor, bool notify, bool indicate) override {
    std::string characteristic;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      if (uint32_t e = usable()) return e;
      const std::string path = descriptorPath(descriptor);
      if (path.empty()) return kErrorNotFound;
      // Only a characteristic's client configuration descriptor may be written; the match is by
      // object path among its owner's descriptors.
      bool isConfiguration = false;
      const std::string owner = core_->model.characteristicOf(path);
      for (const auto& a : core_->model.descriptors(owner)) {
        if (a.path == path) isConfiguration = a.attribute.uuid == kClientConfigurationUuid;
      }
      if (!isConfiguration) return hid::kErrorInvalidParameter;
      characteristic = owner;
    }
    // bluetoothd writes the configuration itself, for each client that asks.
    auto call = std::make_shared<Call>();
    call->path = characteristic;
    call->interface = "org.bluez.GattCharacteristic1";
    const bool on = notify || indicate;
    call->member = on ? "StartNotify" : "StopNotify";
    uint32_t e = core_->call(call);
    if (on && e == hid::kErrorIoPending) e = 0;    // already notifying for us
    if (!on && e == hid::kErrorGenFailure) e = 0;  // was not notifying
    // notifying_ holds only what this handle started, so close() stops just those.
    if (e == 0) {
      std::lock_guard<std::mutex> lock(m_);
      if (on) {
        notifying_.insert(characteristic);
      } else {
        notifying_.erase(characteristic);
      }
    }
    return e;
  }

  uint32_t subscribeValue(uint16_t characteristic, ValueCallback callback, uint64_t& id) override {
    if (!callback) return hid::kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(core_->m);
    if (uint32_t e = usable()) return e;
    const std::string path = characteristicPath(characteristic);
    if (path.empty()) return kErrorNotFound;
    id = core_->nextId++;
    // Keyed by characteristic path, which deliver() compares with each notified value's path; the
    // handle is kept to pass back to the callback.
    core_->valueSubscriptions[id] = {path, characteristic, std::move(callback)};
    std::lock_guard<std::mutex> own(m_);
    subscriptions_.insert(id);
    return 0;
  }

  void unsubscribeValue(uint64_t id) override {
    {
      std::lock_guard<std::mutex> lock(core_->m);
      core_->valueSubscriptions.erase(id);
      std::lock_guard<std::mutex> own(m_);
      subscriptions_.erase(id);
    }
    // Returns only after any callback already running has ended, so the caller may then free what
    // the callback uses.
    core_->waitForCallbacks();
  }

  uint32_t writeValue(uint16_t characteristic, const std::vector<uint8_t>& value,
                      bool withoutResponse) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      if (uint32_t e = usable()) return e;
      path = characteristicPath(characteristic);
    }
    if (path.empty()) return kErrorNotFound;
    auto call = std::make_shared<Call>();
    call->path = path;
    call->interface = "org.bluez.GattCharacteristic1";
    call->member = "WriteValue";
    // value is captured by copy because append runs later, on the worker.
    call->append = [value, withoutResponse](sd_bus_message* msg) {
      int r = sd_bus_message_append_array(msg, 'y', value.data(), value.size());
      if (r < 0) return r;
      // withoutResponse selects the "command" write type, otherwise "request".
      return sd_bus_message_append(msg, "a{sv}", 1, "type", "s",
                                   withoutResponse ? "command" : "request");
    };
    return core_->call(call);
  }

  void close() override {
    std::set<uint64_t> subscriptions;
    std::set<std::string> notifying;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      std::lock_guard<std::mutex> own(m_);
      // A second close, including the destructor's after an explicit close(), does nothing.
      if (closed_) return;
      closed_ = true;
      subscriptions.swap(subscriptions_);
      notifying.swap(notifying_);
      for (uint64_t id : subscriptions) core_->valueSubscriptions.erase(id);
    }
    // StopNotify calls are sent without waiting, so close never blocks on the bus; after stop,
    // send drops them.
    if (!subscriptions.empty()) core_->waitForCallbacks();
    // Notifications this handle asked for end with it, as with a closed handle elsewhere.
    for (const auto& characteristic : notifying) {
      auto call = std::make_shared<Call>();
      call->path = characteristic;
      call->interface = "org.bluez.GattCharacteristic1";
      call->member = "StopNotify";
      core_->send(call);
    }
  }

 private:
  // core_->m held.
  uint32_t usable() {
    // A closed handle fails before the presence check, so kErrorInvalidHandle wins over
    // kErrorDeviceNotConnected.
    std::lock_guard<std::mutex> own(m_);
    if (closed_) return hid::kErrorInvalidHandle;
    if (!core_->model.present(service_)) return hid::kErrorDeviceNotConnected;
    return 0;
  }
  bool isOurService(uint16_t handle) {
    Model::Attribute a;
    return core_->model.serviceAttribute(service_, a) && a.attribute.handle == handle;
  }
  std::string characteristicPath(uint16_t handle) {
    for (const auto& a : core_->model.characteristics(service_)) {
      if (a.attribute.handle == handle) return a.path;
    }
    return {};
  }
  // Searches the descriptors of each characteristic of the service; the first descriptor with the
  // handle wins.
  std::string descriptorPath(uint16_t handle) {
    for (const auto& c : core_->model.characteristics(service_)) {
      for (const auto& d : core_->model.descriptors(c.path)) {
        if (d.attribute.handle == handle) return d.path;
      }
    }
    return {};
  }
  uint32_t readFrom(const std::string& path, const char* interface, std::vector<uint8_t>& out) {
    // The reply is parsed on the worker into this shared buffer, which stays alive even when the
    // caller has already timed out.
    auto result = std::make_shared<std::vector<uint8_t>>();
    auto call = std::make_shared<Call>();
    call->path = path;
    call->interface = interface;
    call->member = "ReadValue";
    // ReadValue takes an options dictionary; an empty one is sent.
    call->append = [](sd_bus_message* msg) { return sd_bus_message_append(msg, "a{sv}", 0); };
    call->read = [result](sd_bus_message* reply) -> uint32_t {
      return readBytes(reply, *result) < 0 ? hid::kErrorGenFailure : 0;
    };
    uint32_t e = core_->call(call);
    // out is left unchanged on any failure.
    if (e == 0) out = *result;
    return e;
  }

  const std::shared_ptr<Core> core_;
  const std::string path_;
  const std::string service_;
  std::mutex m_;  // taken after core_->m
  bool closed_ = false;
  std::set<uint64_t> subscriptions_;
  std::set<std::string> notifying_;
};

class BluezBackend final : public Backend {
 public:
  explicit BluezBackend(std::string address) : core_(std::make_shared<Core>(std::move(address))) {}

  // Sets stop and wakes the worker before joining; startMutex is held so no ensureStarted creates
  // a worker meanwhile.
  ~BluezBackend() override {
    {
      std::lock_guard<std::mutex> lock(core_->m);
      core_->stop = true;
    }
    core_->wake();
    std::lock_guard<std::mutex> start(core_->startMutex);
    if (!core_->worker.joinable()) return;
    if (core_->worker.get_id() == std::this_thread::get_id()) {
      core_->worker.detach();  // the worker ends by itself; it keeps the core alive
    } else {
      core_->worker.join();
    }
  }

  std::string name() const override { return "bluez"; }

  uint32_t radios(std::vector<Radio>& out) override {
    out.clear();
    // The first query starts the connection and the worker; a failure is returned and the next
    // query tries again.
    if (uint32_t e = ensureStarted()) return e;
    std::lock_guard<std::mutex> lock(core_->m);
    out = core_->model.radios();
    return 0;
  }

  uint32_t devices(std::vector<DeviceInfo>& out) override {
    out.clear();
    if (uint32_t e = ensureStarted()) return e;
    std::lock_guard<std::mutex> lock(core_->m);
    out = core_->model.devices();
    return 0;
  }

  uint32_t deviceInfo(const std::string& radio, const std::string& address,
                      DeviceInfo& out) override {
    if (uint32_t e = ensureStarted()) return e;
    std::lock_guard<std::mutex> lock(core_->m);
    // Radio ids are compared lower-cased; the device address goes to the model as given.
    return core_->model.device(lower(radio), address, out) ? 0 : kErrorNotFound;
  }

  uint32_t gattInterfaces(std::vector<GattInterface>& out) override {
    out.clear();
    if (uint32_t e = ensureStarted()) return e;
    std::lock_guard<std::mutex> lock(core_->m);
    out = core_->model.gattInterfaces();
    return 0;
  }

  uint32_t openGatt(const std::string& path, std::unique_ptr<GattService>& out) override {
    out.reset();
    if (uint32_t e = ensureStarted()) return e;
    std::string service;
    {
      std::lock_guard<std::mutex> lock(core_->m);
      // Only resolves the interface path to a service object; the handle checks presence again on
      // every request.
      service = core_->model.serviceOf(path);
    }
    if (service.empty()) return hid::kErrorFileNotFound;
    // The handle keeps its path lower-cased.
    out = std::make_unique<BluezGattService>(core_, lower(path), service);
    return 0;
  }

  uint32_t subscribe(EventCallback callback, uint64_t& id) override {
    if (!callback) return hid::kErrorInvalidParameter;
    if (uint32_t e = ensureStarted()) return e;
    std::lock_guard<std::mutex> lock(core_->m);
    id = core_->nextId++;
    core_->subscribers[id] = std::move(callback);
    return 0;
  }

  void unsubscribe(uint64_t id) override {
    {
      std::lock_guard<std::mutex> lock(core_->m);
      core_->subscribers.erase(id);
    }
    core_->waitForCallbacks();
  }

 private:
  // startMutex is released around start(), which takes it itself; start's started check keeps two
  // racing callers from both connecting, and the joinable check afterwards from both creating a
  // worker.
  uint32_t ensureStarted() {
    {
      std::lock_guard<std::mutex> start(core_->startMutex);
      if (core_->worker.joinable()) return 0;
    }
    if (uint32_t e = core_->start()) return e;
    std::lock_guard<std::mutex> start(core_->startMutex);
    // The thread holds a shared_ptr to the core, so the core stays alive while the worker runs,
    // detached or not.
    if (!core_->worker.joinable()) core_->worker = std::thread(&Core::run, core_);
    return 0;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace
}  // namespace bluez

// An empty busAddress connects to the system bus.
std::shared_ptr<Backend> makeBluezBackend(std::string busAddress) {
  return std::make_shared<bluez::BluezBackend>(std::move(busAddress));
}

}  // namespace platform::bluetooth
