/*
 * Finds the vendor's update launcher through the machine settings, builds its argument vector and
 * starts it as a separate process. StartUpdateLauncher calls ConfiguredUpdateLauncher first and
 * returns std::nullopt when nothing usable is configured. Otherwise it passes the vector from
 * UpdateLauncherArguments to the platform's process start and leaves a detached thread to reap the
 * child.
 */
#include "engine/update_launcher.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace engine {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Joins the parts with exactly one slash: an empty folder yields the bare name, and a folder
// already ending in '/' gets no second one.
std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::optional<UpdateLauncherSettings> ConfiguredUpdateLauncher() {
  namespace reg = platform::registry;
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, kEngineRegistryKey, key) != reg::kSuccess) {
    return std::nullopt;
  }
  std::string folder, config;
  // Both values must be readable and the program folder non-empty; an empty configuration folder
  // is still accepted.
  if (key.readString("OVExecutablePath", folder) != reg::kSuccess ||
      key.readString("OVConfigXMLPath", config) != reg::kSuccess || folder.empty()) {
    return std::nullopt;
  }
  const std::string program = InFolder(folder, kLauncherProgramName);
  const auto entry = platform::file::inspect(program, true);
  // A missing path, a directory or a file that is not executable all count as no launcher, after a
  // warning.
  if (!entry || entry->kind != platform::file::Kind::File || !entry->executable) {
    Log(kLogWarning, "The update launcher '%s' is not an executable file", program.c_str());
    return std::nullopt;
  }
  return UpdateLauncherSettings{program, config};
}

std::vector<std::string> UpdateLauncherArguments(const std::string& product,
                                                 const std::string& firmwareName,
                                                 const std::string& configFolder) {
  const std::string lang = "/lang:enu";
  if (product.empty()) return {lang, "/configure"};
  std::vector<std::string> args = {lang, "/prod:" + Lower(product),
                                   "/version:" + std::to_string(kEngineVersion[0]) + "." +
                                       std::to_string(kEngineVersion[1]) + "." +
                                       std::to_string(kEngineVersion[2])};
  // "RQR_039_002_00034": prefix and number ("rqr_039"), release and build ("002_00034").
  const size_t underscore = firmwareName.find('_');
  // For "RQR_039_002_00034" the underscore is at index 3 and the size 17 exceeds 8. The text from
  // index 8, "002_00034", and the first 7 characters, "RQR_039", are used. A name without an
  // underscore, or one too short, adds neither argument.
  if (underscore != std::string::npos && firmwareName.size() > underscore + 5) {
    args.push_back("/qs:hfv2=" + Lower(firmwareName.substr(underscore + 5)));
    args.push_back("/po:" + Lower(firmwareName.substr(0, underscore + 4)));
  }
  // Only the product name is lowered here; the configuration folder keeps its case.
  args.push_back("/conffile=" + InFolder(configFolder, "Product." + Lower(product) + ".xml"));
  return args;
}

std::optional<pid_t> StartUpdateLauncher(const std::string& product,
                                         const std::string& firmwareName) {
  const auto launcher = ConfiguredUpdateLauncher();
  if (!launcher) return std::nullopt;
  const std::vector<std::string> args =
      UpdateLauncherArguments(product, firmwareName, launcher->configFolder);
  std::string shown = launcher->program;
  // The joined command line is only for the log; the arguments themselves go to the process as a
  // vector.
  for (const std::string& a : args) shown += " " + a;
  Log(kLogVerbose, "Starting the update launcher: %s", shown.c_str());
  const auto pid = platform::process::start(launcher->program, args);
  if (!pid) {
    Log(kLogWarning, "The update launcher could not be started [%d]", errno);
    return std::nullopt;
  }
  // Not waited for, but reaped when it ends.
  std::thread([p = *pid] { platform::process::wait(p); }).detach();
  return pid;
}

}  // namespace engine
