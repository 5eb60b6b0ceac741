// Text helpers of the engine: UTF-8 inside, UTF-16 in device records and the log file.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/rova_api.h"
#include "platform/format.h"

namespace engine {

// Invalid UTF-8 sequences become U+FFFD; nothing is dropped silently.
std::u16string toUtf16(std::string_view utf8);
// Up to the first NUL or the end of the view; unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);
std::string toUtf8(const char16_t* text, size_t capacity);

// Copies `text` into a record's text array, cut to what fits with its terminator (never
// splitting a surrogate pair). The rest of the array is zeroed.
void setRecordText(char16_t (&field)[ROVA_TEXT_LENGTH], std::u16string_view text);
void setRecordText(char16_t (&field)[ROVA_TEXT_LENGTH], std::string_view utf8);
std::string recordText(const char16_t (&field)[ROVA_TEXT_LENGTH]);

// printf into a std::string, with no length limit.
std::string format(const char* fmt, ...) ARVEX_PRINTF_FORMAT(1, 2);
std::string vformat(const char* fmt, va_list args);

// "[ 01  02 ]": an opening bracket, each byte as " %02x ", a closing bracket.
std::string hexDump(const uint8_t* data, size_t length);

}  // namespace engine
