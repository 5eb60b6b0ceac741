/*
 * Runs a private D-Bus session for the tests: a dbus-daemon listening in a fresh temporary
 * directory, python-dbusmock serving the bluez5 template on it, and an sd-bus client connection.
 * The constructor takes these steps in order and stops at the first failure, leaving its reason in
 * error_. After connecting, it waits for the mock to own org.bluez and then loads the extra GATT
 * template. Each other method makes one call on the mock through that client and passes the result
 * to noteCall, which sets lastCallOk_ and, on failure, error_. The destructor closes the client,
 * stops the mock and then the daemon, and deletes the directory.
 */
#include "tests/bluetooth/mock_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

// Read by environmentWith to copy this process's environment into the children.
extern char** environ;

namespace bttest {
namespace {

// Build-time name of the extra template that AddTemplate loads once the mock is up.
constexpr const char* kTemplate = ARVEX_BLUEZ_GATT_TEMPLATE;
// Bounds both the read of the daemon's address and the wait for org.bluez.
constexpr auto kStartTimeout = std::chrono::seconds(20);

// Copies the environment without any bus address or PYTHON variables, so a child sees neither the
// machine's bus nor an outside Python setup. With an empty busAddress, as for the daemon itself,
// no bus address is set at all.
std::vector<std::string> environmentWith(const std::string& busAddress) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
        entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0 || entry.rfind("PYTHON", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  if (!busAddress.empty()) {
    // Both, so that nothing started here can reach the machine's own bus.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
  }
  return env;
}

// Starts argv[0] by full path, since posix_spawn does not search PATH. The child's stdout and
// stderr are appended to output, and addressFd, when given, becomes its fd 3. Returns 0 instead of
// a pid on failure, which the callers test for.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int addressFd, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // dup2 leaves the copy without close-on-exec, so fd 3 survives into the child although the pipe
  // was made O_CLOEXEC.
  if (addressFd >= 0) posix_spawn_file_actions_adddup2(&actions, addressFd, 3);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : 0;
}

// SIGTERM followed by a blocking waitpid, so no zombie is left; pid is zeroed so a second stop
// does nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = 0;
}

// Only flags that the owner changed; waitForOwner then asks NameHasOwner again.
int onOwnerChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

}  // namespace

MockBluez::MockBluez() {
  char templ[] = "/tmp/arvex-bluez-XXXXXX";
  // mkdtemp rewrites the buffer in place with the directory it created.
  if (::mkdtemp(templ) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = templ;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // --print-address=3 makes the daemon write its address to fd 3, the pipe's write end; --nofork
  // keeps it in the foreground as the child that stop later waits for.
  daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3",
                   "--address=unix:dir=" + dir_},
                  environmentWith({}), fds[1], dir_ + "/daemon.log");
  ::close(fds[1]);
  // The write end was closed in the parent first, so a daemon that dies gives end of file instead
  // of a read that blocks.
  if (daemon_ == 0) {
    ::close(fds[0]);
    error_ = "could not start dbus-daemon";
    return;
  }
  // The daemon prints its address once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Reads until a newline, across several reads if needed, and gives up at the deadline, on a poll
  // timeout or error, or at end of file.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (line.find('\n') == std::string::npos) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  // The address is the first line, without its newline.
  address_ = line.substr(0, line.find('\n'));

  // The mock gets the private address as both session and system bus, so org.bluez is registered
  // there.
  mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "bluez5"},
                environmentWith(address_), -1, dir_ + "/mock.log");
  if (mock_ == 0) {
    error_ = "could not start python3 -m dbusmock";
    return;
  }

  // sd_bus_set_bus_client marks this as a client of a bus daemon, so the connection says Hello and
  // can call the daemon's own methods such as NameHasOwner.
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
      sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
    error_ = "could not connect to the private bus";
    return;
  }
  // The mock takes org.bluez some time after it starts, and calls made before then have no one to
  // answer them.
  if (!waitForOwner(kStartTimeout)) {
    error_ = "the mock did not take org.bluez";
    return;
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // AddTemplate with an empty parameter dictionary; the 0 is its entry count.
  const int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.freedesktop.DBus.Mock",
                                   "AddTemplate", &e, nullptr, "sa{sv}", kTemplate, 0);
  if (r < 0) error_ = std::string("AddTemplate failed: ") + (e.message ? e.message : "");
  sd_bus_error_free(&e);
}

MockBluez::~MockBluez() {
  // Flushed before closing so queued messages still go out.
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  // The mock stops first because it is a client of the daemon.
  stop(mock_);
  stop(daemon_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool MockBluez::waitForOwner(std::chrono::milliseconds timeout) {
  bool changed = false;
  sd_bus_slot* slot = nullptr;
  // The match is added before the first NameHasOwner check, so an ownership change between that
  // check and the wait is still seen.
  sd_bus_add_match(bus_, &slot,
                   "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                   "arg0='org.bluez'",
                   onOwnerChanged, &changed);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool owned = false;
  for (;;) {
    int has = 0;
    sd_bus_message* reply = nullptr;
    // A failed call leaves has at 0, and the loop tries again until the deadline.
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           "org.bluez") >= 0) {
      sd_bus_message_read(reply, "b", &has);
    }
    sd_bus_message_unref(reply);
    if (has) {
      owned = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // changed is reset before processing; if processing delivered the signal, the loop checks
    // again at once instead of sleeping.
    changed = false;
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    // sd_bus_wait takes microseconds, hence the conversion of the time left.
    if (!changed) sd_bus_wait(bus_, static_cast<uint64_t>(left.count()));
  }
  sd_bus_slot_unref(slot);
  return owned;
}

// lastCallOk_ reflects only the latest call, while error_ keeps the most recent failure even after
// later successes; e is freed either way.
void MockBluez::noteCall(int r, sd_bus_error& e, const char* what) {
  lastCallOk_ = r >= 0;
  if (r < 0) error_ = std::string(what) + ": " + (e.message != nullptr ? e.message : "failed");
  sd_bus_error_free(&e);
}

std::string MockBluez::addAdapter(const std::string& name, const std::string& alias) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "AddAdapter", &e, &reply,
                             "ss", name.c_str(), alias.c_str());
  // The method returns the new adapter's object path, or an empty string if the call or reading
  // its reply fails.
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "s", &path);
  std::string result = r >= 0 && path != nullptr ? path : "";
  sd_bus_message_unref(reply);
  noteCall(r, e, "AddAdapter");
  return result;
}

void MockBluez::removeAdapter(const std::string& name) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "RemoveAdapter", &e, nullptr,
                             "s", name.c_str());
  noteCall(r, e, "RemoveAdapter");
}

std::string MockBluez::addDevice(const std::string& adapter, const std::string& address,
                                 const std::string& alias) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "AddDevice", &e, &reply,
                             "sss", adapter.c_str(), address.c_str(), alias.c_str());
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "s", &path);
  std::string result = r >= 0 && path != nullptr ? path : "";
  sd_bus_message_unref(reply);
  noteCall(r, e, "AddDevice");
  return result;
}

void MockBluez::pairDevice(const std::string& adapter, const std::string& address) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "PairDevice", &e, nullptr,
                             "ssi", adapter.c_str(), address.c_str(), 0x002580);
  noteCall(r, e, "PairDevice");
}

void MockBluez::connectDevice(const std::string& adapter, const std::string& address) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "ConnectDevice", &e, nullptr,
                             "ss", adapter.c_str(), address.c_str());
  noteCall(r, e, "ConnectDevice");
}

void MockBluez::disconnectDevice(const std::string& adapter, const std::string& address) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "DisconnectDevice", &e,
                             nullptr, "ss", adapter.c_str(), address.c_str());
  noteCall(r, e, "DisconnectDevice");
}

void MockBluez::removeDevice(const std::string& adapterPath, const std::string& devicePath) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // RemoveDevice goes to the adapter object through its Adapter1 interface, so it takes the
  // device's object path rather than its address.
  int r = sd_bus_call_method(bus_, "org.bluez", adapterPath.c_str(), "org.bluez.Adapter1",
                             "RemoveDevice", &e, nullptr, "o", devicePath.c_str());
  noteCall(r, e, "RemoveDevice");
}

void MockBluez::setDeviceStrings(const std::string& devicePath, const std::string& name,
                                 const std::vector<std::string>& value) {
  // Builds UpdateProperties("org.bluez.Device1", {name: array of strings}) container by container;
  // each step runs only if the one before succeeded.
  sd_bus_message* m = nullptr;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus_, &m, "org.bluez", devicePath.c_str(),
                                         "org.freedesktop.DBus.Mock", "UpdateProperties");
  if (r >= 0) r = sd_bus_message_append(m, "s", "org.bluez.Device1");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (const auto& s : value) {
    if (r >= 0) r = sd_bus_message_append(m, "s", s.c_str());
  }
  // The four closes end the string array, the variant, the dict entry and the outer array, in that
  // order.
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  // If any step failed, the call is skipped and noteCall reports that step's error.
  if (r >= 0) r = sd_bus_call(bus_, m, 0, &e, nullptr);
  sd_bus_message_unref(m);
  noteCall(r, e, "UpdateProperties");
}

void MockBluez::setDeviceString(const std::string& devicePath, const std::string& name,
                                const std::string& value) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // The 1 is the dictionary's entry count, followed by the key, the variant's type and its value.
  int r = sd_bus_call_method(bus_, "org.bluez", devicePath.c_str(), "org.freedesktop.DBus.Mock",
                             "UpdateProperties", &e, nullptr, "sa{sv}", "org.bluez.Device1", 1,
                             name.c_str(), "s", value.c_str());
  noteCall(r, e, "UpdateProperties");
}

std::string MockBluez::addQrpService(const std::string& devicePath, bool withConfiguration,
                                     bool resolve) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Sends the device path, a fixed UUID string and the two flags; the reply is the new service's
  // object path.
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "AddQrpService", &e, &reply,
                             "osbb", devicePath.c_str(), "7a3e9c40-52d1-4b8e-a6f0-3c9d2e1b8a75",
                             withConfiguration ? 1 : 0, resolve ? 1 : 0);
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "s", &path);
  std::string result = r >= 0 && path != nullptr ? path : "";
  sd_bus_message_unref(reply);
  noteCall(r, e, "AddQrpService");
  return result;
}

void MockBluez::setServicesResolved(const std::string& devicePath, bool resolved) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "SetServicesResolved", &e,
                             nullptr, "ob", devicePath.c_str(), resolved ? 1 : 0);
  noteCall(r, e, "SetServicesResolved");
}

void MockBluez::removeQrpService(const std::string& devicePath) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.bluez", "/", "org.bluez.Mock", "RemoveQrpService", &e,
                             nullptr, "o", devicePath.c_str());
  noteCall(r, e, "RemoveQrpService");
}

// Asks the mock's Writes method on a characteristic for every value written to it, each with its
// write type string.
std::vector<std::pair<std::vector<uint8_t>, std::string>> MockBluez::writes(
    const std::string& charPath) {
  std::vector<std::pair<std::vector<uint8_t>, std::string>> out;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.bluez", charPath.c_str(), "org.bluez.GattCharacteristic1",
                             "Writes", &e, &reply, "");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ays)");
  // Entering returns 0 at the end of the array, which ends the loop with r at 0, so noteCall
  // reports success.
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "ays")) > 0) {
    const void* data = nullptr;
    size_t size = 0;
    const char* kind = nullptr;
    r = sd_bus_message_read_array(reply, 'y', &data, &size);
    if (r >= 0) r = sd_bus_message_read(reply, "s", &kind);
    // A record that cannot be read stops the parse; entries read until then are still returned.
    if (r < 0) break;
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.emplace_back(std::vector<uint8_t>(bytes, bytes + size), kind != nullptr ? kind : "");
    r = sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  noteCall(r, e, "Writes");
  return out;
}

}  // namespace bttest
