// The vendor's update launcher: a program of its own that the engine may start to tell the
// user about software or firmware on offer. It is off unless the machine settings name it:
// under HKEY_LOCAL_MACHINE "SOFTWARE\KESTOVA\TESSEL", "OVExecutablePath" (the folder that
// holds the program "ovlnchr", which must exist and be executable) and "OVConfigXMLPath"
// (the folder of its configuration files). It gets its arguments as a vector, never through
// a command line or a shell, and is not waited for.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace engine {

// Products named to the launcher: the engine itself at start, a device's firmware (followed
// by its kind word, "tesselrcv") when the status refresh finds a new one on offer.
inline constexpr const char* kLauncherProductSoftware = "tesselsw";
inline constexpr const char* kLauncherProductFirmware = "tessel";
inline constexpr const char* kLauncherProgramName = "ovlnchr";

struct UpdateLauncherSettings {
  std::string program;       // the launcher's path
  std::string configFolder;  // where its "Product.<product>.xml" files are
};

// The launcher the settings name, when it exists as an executable file; std::nullopt
// otherwise (the default).
std::optional<UpdateLauncherSettings> ConfiguredUpdateLauncher();

// The launcher's arguments: "/lang:enu", "/prod:<product>", "/version:2.10.13", for a firmware
// name "RQR_039_002_00034" also "/qs:hfv2=002_00034" and "/po:rqr_039", and
// "/conffile=<folder>/Product.<product>.xml". Without a product: "/lang:enu", "/configure".
// Everything but the folder is lower case.
std::vector<std::string> UpdateLauncherArguments(const std::string& product,
                                                 const std::string& firmwareName,
                                                 const std::string& configFolder);

// Starts the configured launcher (the process is reaped in the background); its process id,
// or std::nullopt when none is configured or it could not start.
std::optional<pid_t> StartUpdateLauncher(const std::string& product,
                                         const std::string& firmwareName);

}  // namespace engine
