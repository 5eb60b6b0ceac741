// Runs the update dialog in a Qt window.
#pragma once

#include "app/arvex_dfu_app.h"

namespace app::qt {

// kWindowUnavailable, without touching Qt's platform, when no display can be opened.
int RunWindow(int argc, char** argv, const LaunchOptions& launch, DialogDrivers drivers);

}  // namespace app::qt
