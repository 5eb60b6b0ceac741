/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, copies it into and out of the
 * fixed UTF-16 arrays of device records, and builds printf-style and hex-dump strings. toUtf16 and
 * toUtf8 do the decoding with the two append helpers below. setRecordText and recordText wrap them
 * for ROVA_TEXT_LENGTH arrays, so a record field is always cut, terminated and zero-filled the
 * same way.
 */
#include "engine/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace engine {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points from 0x10000 up become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
// 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. The only caller passes values it has already
// checked to be at most 0x10FFFF and not surrogates.
void appendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// Writes one code point as one to four UTF-8 bytes, chosen by its range.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra;
    char32_t c;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      c = b & 0x07;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // The whole sequence must lie inside the view, so a lead byte at i with `extra` continuation
    // bytes needs index i + extra to exist.
    bool ok = i + static_cast<size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    // These are the smallest values each length may carry. C0 80 decodes to 0 with extra 1, which
    // is below 0x80, so overlong forms, values past 0x10FFFF and surrogate halves each become one
    // U+FFFD.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(kReplacement);
      // Only the lead byte is consumed, so the bytes after a broken sequence are decoded again on
      // their own.
      ++i;
      continue;
    }
    appendUtf16(out, c);
    i += extra + 1;
  }
  return out;
}

std::string toUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A NUL ends the text even inside the view, matching the NUL-terminated record arrays.
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one joins into one code point: D83D DE00 gives 0x10000
      // + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::string toUtf8(const char16_t* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return toUtf8(std::u16string_view(text, n));
}

void setRecordText(char16_t (&field)[ROVA_TEXT_LENGTH], std::u16string_view text) {
  // At most ROVA_TEXT_LENGTH - 1 units are kept, so the last slot of the array always stays a
  // terminator. An embedded NUL shortens the copy further.
  size_t n = std::min(text.size(), static_cast<size_t>(ROVA_TEXT_LENGTH - 1));
  for (size_t i = 0; i < text.size() && i < n; ++i) {
    if (text[i] == 0) {
      n = i;
      break;
    }
  }
  // A high surrogate whose partner was cut off would leave half a character.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  // Zeroing the whole array first leaves nothing of an earlier value behind the new text.
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(text.data(), n, field);
}

void setRecordText(char16_t (&field)[ROVA_TEXT_LENGTH], std::string_view utf8) {
  setRecordText(field, std::u16string_view(toUtf16(utf8)));
}

std::string recordText(const char16_t (&field)[ROVA_TEXT_LENGTH]) {
  return toUtf8(field, ROVA_TEXT_LENGTH);
}

std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  // The first attempt formats into a stack buffer through a copy of the arguments, because a
  // va_list can be walked only once; the original stays unused for a second pass.
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // n does not count the terminator, so the buffer gets one extra char for vsnprintf's NUL, which
  // resize then drops.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

std::string hexDump(const uint8_t* data, size_t length) {
  std::string out;
  // Each byte takes four characters, plus the two brackets.
  out.reserve(2 + length * 4);
  out.push_back('[');
  char b[8];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, " %02x ", data[i]);
    out += b;
  }
  out.push_back(']');
  return out;
}

}  // namespace engine
