// The command line is the user's (or a script's, or a desktop file's). Arguments are the
// input split at NUL bytes, as the kernel hands them over.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  app::Options historic;
  app::ParseCommandLine(args, historic);
  app::Options options;
  const app::LaunchOptions launch = app::ParseLaunchOptions(args, options);
  for (const app::Options* o : {&historic, &options}) {
    if (o->failMouse < 0 || o->failDongle < 0 || !o->log) std::abort();
    if (!o->forceDir.empty() && !o->force) std::abort();
  }
  for (const std::string& arg : args) {
    int count = -1;
    if (app::ParseDecimalCount(arg, count) && count < 0) std::abort();
  }
  (void)launch;
  return 0;
}
