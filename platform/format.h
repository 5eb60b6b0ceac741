// Compile-time checks of our printf-style functions against their arguments. Those
// functions format with the C99 rules on every system (mingw builds with
// __USE_MINGW_ANSI_STDIO), so the check names the C99 rules too: on mingw a plain "printf"
// check would apply the Microsoft runtime's rules, which reject %zu and %lld.
#pragma once

#if defined(__MINGW32__)
#define ARVEX_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define ARVEX_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#endif
