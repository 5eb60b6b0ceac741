// Running a program of ours from a test, with its arguments as given (no shell, on either
// OS): its exit code and what it wrote to standard output and error.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace arvex_test {

struct ProgramRun {
  int exitCode = -1;   // -1 when it could not be started or did not exit normally
  std::string output;  // standard output and error together; line ends as on Linux
};

inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  TempFolder folder("arvex-run-");
  const std::string outputFile = folder / "output.txt";
  const auto pid = platform::process::startWithOutput(program, args, outputFile);
  if (!pid) return {-1, "cannot start " + program};
  const auto code = platform::process::wait(*pid);
  std::ifstream in(pathOf(outputFile), std::ios::binary);
  std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A Windows console program ends its lines with CR LF.
  std::erase(output, '\r');
  return {code.value_or(-1), output};
}

}  // namespace arvex_test
