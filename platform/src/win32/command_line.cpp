/*
 * Quotes each argument for the C runtime's splitting and joins them after the program name, which
 * is quoted only when it is empty or holds a blank or tab.
 */
#include "platform/src/win32/command_line.h"

namespace platform::win32 {

std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  // Backslashes are counted, not copied, until the next character decides how many to write: in
  // a\"b the one backslash before the quote becomes 1*2+1 = 3, giving "a\\\"b".
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // the closing quote follows them
  out += L'"';
  return out;
}

bool buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args,
                      std::wstring& out) {
  if (program.find(L'"') != std::wstring::npos) return false;
  if (program.empty() || program.find_first_of(L" \t") != std::wstring::npos) {
    out = L"\"" + program + L"\"";
  } else {
    out = program;
  }
  for (const auto& a : args) out += L" " + quoteArgument(a);
  return true;
}

}  // namespace platform::win32
