// Whether Qt can open a window here. Qt ends the process when its platform cannot connect
// to the display, so the tool asks first and falls back to the console when it cannot.
#pragma once

#include <string>

namespace app::qt {

struct DisplayChoice {
  bool usable = false;
  // The Qt platform to run on ("xcb", "wayland"); empty: Qt's own choice (a platform that
  // needs no display, such as "offscreen", was asked for).
  std::string platform;
  // Why no window can be shown, when not usable.
  std::string reason;
};

// Looks at QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY and connects to the display the
// platform would use (and closes the connection again).
DisplayChoice ProbeDisplay();

}  // namespace app::qt
