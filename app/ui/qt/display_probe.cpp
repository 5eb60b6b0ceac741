/*
 * Finds out, before Qt starts, whether a window can open. Each candidate platform is tested by
 * really connecting: xcb through libxcb, and Wayland by checking that Qt's Wayland plugin exists
 * and then connecting to the compositor's Unix socket. Every connection is closed straight away.
 * ProbeDisplay returns the first platform that passes, or the reason the last one (or, without
 * QT_QPA_PLATFORM, the first one) failed.
 */
#include "app/ui/qt/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace app::qt {
namespace {

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool XDisplayOpens() {
  if (Env("DISPLAY").empty()) return false;
  // With null arguments libxcb reads DISPLAY itself; it hands back a connection object even on
  // failure, so the object is disconnected in both cases.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

bool WaylandDisplayOpens() {
  std::string name = Env("WAYLAND_DISPLAY");
  if (name.empty()) return false;
  // A relative name such as "wayland-0" lives in the runtime directory, giving
  // "$XDG_RUNTIME_DIR/wayland-0".
  if (name.front() != '/') {
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    name = runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a name exactly as long as the buffer is
  // rejected; the memcpy below copies that NUL (size + 1).
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A successful connect is the whole test; nothing is sent before the socket is closed.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool WaylandPluginInstalled() {
  // Qt's own plugin folder plus each colon-separated QT_PLUGIN_PATH entry; empty entries from "::"
  // or a trailing colon are skipped.
  QStringList folders = {QLibraryInfo::path(QLibraryInfo::PluginsPath)};
  for (const QString& extra : QString::fromStdString(Env("QT_PLUGIN_PATH")).split(':')) {
    if (!extra.isEmpty()) folders << extra;
  }
  for (const QString& folder : folders) {
    if (!QDir(folder + "/platforms").entryList({"libqwayland*"}, QDir::Files).isEmpty()) {
      return true;
    }
  }
  return false;
}

// Whether the platform `name` (without its options) can run here; fills `reason` if not.
bool PlatformUsable(std::string_view name, std::string& reason) {
  if (name == "xcb") {
    if (XDisplayOpens()) return true;
    reason = Env("DISPLAY").empty() ? "DISPLAY is not set"
                                    : "cannot open the display \"" + Env("DISPLAY") + "\"";
    return false;
  }
  // The prefix test also accepts variants such as "wayland-egl". The plugin is checked before the
  // socket, so a missing plugin is reported even when a compositor is running.
  if (name.substr(0, 7) == "wayland") {
    if (!WaylandPluginInstalled()) {
      reason = "Qt's Wayland platform is not installed";
    } else if (!WaylandDisplayOpens()) {
      reason = "cannot open the Wayland display \"" + Env("WAYLAND_DISPLAY") + "\"";
    } else {
      return true;
    }
    return false;
  }
  return true;  // a platform that needs no display server
}

}  // namespace

DisplayChoice ProbeDisplay() {
  DisplayChoice choice;
  const std::string asked = Env("QT_QPA_PLATFORM");
  if (!asked.empty()) {
    // A list of platforms, each with options after a colon: the first that can run.
    size_t at = 0;
    // "<=" lets the text after the last ';' be read; a trailing ';' yields an empty entry, which
    // the empty-name test skips. For "wayland:opt;xcb" the first entry's name is "wayland"; if
    // that fails, "xcb" is tried.
    while (at <= asked.size()) {
      size_t end = asked.find(';', at);
      if (end == std::string::npos) end = asked.size();
      const std::string entry = asked.substr(at, end - at);
      const std::string name = entry.substr(0, entry.find(':'));
      // Each failure overwrites choice.reason, so the last failing entry's reason is the one kept.
      if (!name.empty() && PlatformUsable(name, choice.reason)) {
        choice.usable = true;
        // The whole entry, options included, is returned as the platform.
        choice.platform = entry;
        return choice;
      }
      at = end + 1;
    }
    // Reached with an empty reason only when every entry had an empty name (e.g. ";"), because
    // unknown names count as usable.
    if (choice.reason.empty()) choice.reason = "QT_QPA_PLATFORM names no platform";
    return choice;
  }
  // Qt's own choice could fall on a platform that is not installed: name the one that
  // connects.
  for (const char* name : {"xcb", "wayland"}) {
    // A platform whose variable is unset is not tried; xcb comes before wayland.
    if (Env(std::string_view(name) == "xcb" ? "DISPLAY" : "WAYLAND_DISPLAY").empty()) continue;
    std::string reason;
    if (PlatformUsable(name, reason)) {
      choice.usable = true;
      choice.platform = name;
      return choice;
    }
    // Only the first failure's reason is kept here.
    if (choice.reason.empty()) choice.reason = reason;
  }
  if (choice.reason.empty()) choice.reason = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return choice;
}

}  // namespace app::qt
