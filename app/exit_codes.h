// The tool's exit codes: what scripts read. --help and the README list the same table.
#pragma once

namespace app {

// The devices are up to date (after their update, or already); --list: every device
// found is current.
inline constexpr int kExitUpToDate = 0;
// The update failed for good (the failure screen and its countdown).
inline constexpr int kExitFailure = 1;
// Bad usage: an unknown option or value, or Enter asked for with no terminal to give it.
inline constexpr int kExitUsage = 2;
// --wait ran out while the tool still waited for the devices; --list found none.
inline constexpr int kExitNoDevice = 3;
// --list: a device found needs the update.
inline constexpr int kExitUpdateAvailable = 4;
// The firmware is up to date, but the mouse did not pair with the receiver again (the
// pairing lock was opened as often as it is, or the window was closed while it was open).
inline constexpr int kExitNotPaired = 5;
// The window was closed before the update had brought the devices up to date (before
// Start: nothing was updated).
inline constexpr int kExitNotUpdated = 6;
// Ended by a signal before the end: 128 + the signal (130 Ctrl-C, 143 SIGTERM, 129 a closed
// terminal).
inline constexpr int kExitSignalBase = 128;
inline constexpr int kExitInterrupted = kExitSignalBase + 2;

}  // namespace app
