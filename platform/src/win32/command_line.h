// The command line CreateProcessW takes, built so that a program that splits it by the
// usual rules (CommandLineToArgvW, the C runtime's) gets back exactly the arguments given.
#pragma once

#include <string>
#include <vector>

namespace platform::win32 {

// One argument after the program: quoted when it is empty or holds a blank, tab or quote;
// inside quotes a run of backslashes is doubled where a quote follows it (and at the end),
// and a quote is escaped.
std::wstring quoteArgument(const std::wstring& arg);

// The program name is split by simpler rules (up to the closing quote, no escapes), so it
// cannot hold a quote: false then.
bool buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args,
                      std::wstring& out);

}  // namespace platform::win32
