// Byte layouts of catalogue feature commands, answers and notifications, written as short
// texts in the catalogue table and parsed at compile time (a malformed layout does not
// build).
//
// A layout is a comma-separated list of fields, each "kind name@offset":
//   u8 s8 u16 s16 u32   numbers, most significant byte first
//   idx                 a one-byte index argument; a value outside 0..255 is refused
//   nz                  a byte read as 1 when it is not 0
//   bit name@o.b        bit b of byte o
//   bits name@o.b:w     w bits of byte o from bit b up
//   bytes name@o:n      n bytes from o; "bytes name@o:*" everything from o on
//   pad@o  pad@o:n      zero bytes sent (parameters only; no name)
// The number fields of a layout are its values, in the order written; a layout has at most
// one bytes field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace devio::catalogue {

// The payload of a long report: what one command can carry and one answer can hold.
inline constexpr size_t kMaxPayload = 16;
inline constexpr size_t kMaxFields = 10;

enum class FieldKind : uint8_t { U8, S8, U16, S16, U32, Index, NonZero, Bit, Bits, Bytes, Pad };

struct Field {
  std::string_view name;
  FieldKind kind = FieldKind::U8;
  uint8_t offset = 0;
  uint8_t bit = 0;    // Bit, Bits: the lowest bit
  uint8_t width = 0;  // Bits: number of bits; Bytes, Pad: number of bytes (0 for "*")
  bool rest = false;  // Bytes: to the end

  constexpr bool number() const { return kind != FieldKind::Bytes && kind != FieldKind::Pad; }
  // Bytes the field occupies (a "*" field: none of its own).
  constexpr size_t size() const {
    switch (kind) {
      case FieldKind::U16:
      case FieldKind::S16:
        return 2;
      case FieldKind::U32:
        return 4;
      case FieldKind::Bytes:
      case FieldKind::Pad:
        return width;
      default:
        return 1;
    }
  }
  constexpr size_t end() const { return offset + size(); }
};

struct Layout {
  std::array<Field, kMaxFields> fields{};
  uint8_t count = 0;
  // Empty when the text parsed; otherwise what is wrong with it.
  std::string_view error;

  constexpr bool ok() const { return error.empty(); }
  constexpr const Field* begin() const { return fields.data(); }
  constexpr const Field* end() const { return fields.data() + count; }

  // One past the last byte of the fixed-size fields (a "*" field counts from its offset).
  constexpr size_t length() const {
    size_t n = 0;
    for (const Field& f : *this) n = f.end() > n ? f.end() : n;
    return n;
  }
  constexpr size_t numbers() const {
    size_t n = 0;
    for (const Field& f : *this) n += f.number() ? 1 : 0;
    return n;
  }
  constexpr const Field* bytes_field() const {
    for (const Field& f : *this) {
      if (f.kind == FieldKind::Bytes) return &f;
    }
    return nullptr;
  }
  // Position of a number field among the values, or -1.
  constexpr int value_index(std::string_view name) const {
    int i = 0;
    for (const Field& f : *this) {
      if (!f.number()) continue;
      if (f.name == name) return i;
      ++i;
    }
    return -1;
  }
};

namespace layout_detail {

constexpr bool is_space(char c) {
  return c == ' ';
}
constexpr bool is_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

class Cursor {
 public:
  constexpr explicit Cursor(std::string_view text) : text_(text) {}
  constexpr void skip_spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  constexpr bool done() {
    skip_spaces();
    return pos_ >= text_.size();
  }
  constexpr bool take(char c) {
    skip_spaces();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  constexpr std::string_view word() {
    skip_spaces();
    size_t start = pos_;
    while (pos_ < text_.size() && is_name(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // A decimal number of at most three digits; -1 when there is none.
  constexpr int number() {
    skip_spaces();
    int value = -1;
    int digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && digits < 3) {
      value = (value < 0 ? 0 : value * 10) + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

constexpr bool kind_of(std::string_view word, FieldKind& kind) {
  constexpr std::pair<std::string_view, FieldKind> kKinds[] = {
      {"u8", FieldKind::U8},       {"s8", FieldKind::S8},   {"u16", FieldKind::U16},
      {"s16", FieldKind::S16},     {"u32", FieldKind::U32}, {"idx", FieldKind::Index},
      {"nz", FieldKind::NonZero},  {"bit", FieldKind::Bit}, {"bits", FieldKind::Bits},
      {"bytes", FieldKind::Bytes}, {"pad", FieldKind::Pad},
  };
  for (const auto& [name, k] : kKinds) {
    if (name == word) {
      kind = k;
      return true;
    }
  }
  return false;
}

constexpr Layout fail(Layout layout, std::string_view why) {
  layout.error = why;
  return layout;
}

}  // namespace layout_detail

constexpr Layout parse_layout(std::string_view text) {
  using namespace layout_detail;
  Layout layout;
  Cursor in(text);
  if (in.done()) return layout;
  for (;;) {
    Field f;
    if (!kind_of(in.word(), f.kind)) return fail(layout, "unknown field kind");
    if (f.kind != FieldKind::Pad) {
      f.name = in.word();
      if (f.name.empty()) return fail(layout, "field without a name");
    }
    if (!in.take('@')) return fail(layout, "field without @offset");
    const int offset = in.number();
    if (offset < 0 || offset >= static_cast<int>(kMaxPayload)) return fail(layout, "bad offset");
    f.offset = static_cast<uint8_t>(offset);
    if (f.kind == FieldKind::Bit || f.kind == FieldKind::Bits) {
      if (!in.take('.')) return fail(layout, "bit field without .bit");
      const int bit = in.number();
      int width = 1;
      if (f.kind == FieldKind::Bits) {
        if (!in.take(':')) return fail(layout, "bits field without :width");
        width = in.number();
      }
      if (bit < 0 || width < 1 || bit + width > 8) return fail(layout, "bits outside the byte");
      f.bit = static_cast<uint8_t>(bit);
      f.width = static_cast<uint8_t>(width);
    } else if (f.kind == FieldKind::Bytes || f.kind == FieldKind::Pad) {
      if (in.take(':')) {
        if (f.kind == FieldKind::Bytes && in.take('*')) {
          f.rest = true;
        } else {
          const int width = in.number();
          if (width < 1) return fail(layout, "bad byte count");
          f.width = static_cast<uint8_t>(width);
        }
      } else if (f.kind == FieldKind::Pad) {
        f.width = 1;
      } else {
        return fail(layout, "bytes field without :count");
      }
    }
    if (f.end() > kMaxPayload) return fail(layout, "field beyond the payload");
    if (layout.count == kMaxFields) return fail(layout, "too many fields");
    layout.fields[layout.count++] = f;
    if (in.done()) break;
    if (!in.take(',')) return fail(layout, "expected a comma");
  }
  int byte_fields = 0;
  for (const Field& f : layout) byte_fields += f.kind == FieldKind::Bytes ? 1 : 0;
  if (byte_fields > 1) return fail(layout, "more than one bytes field");
  // Fields may share a byte only as bits of it; a "*" field must come last.
  for (const Field& a : layout) {
    for (const Field& b : layout) {
      if (&a == &b) continue;
      const bool bits = (a.kind == FieldKind::Bit || a.kind == FieldKind::Bits) &&
                        (b.kind == FieldKind::Bit || b.kind == FieldKind::Bits);
      if (a.rest && b.end() > a.offset) return fail(layout, "field after a * field");
      if (bits) {
        if (a.offset == b.offset && a.bit < b.bit + b.width && b.bit < a.bit + a.width) {
          return fail(layout, "bits overlap");
        }
        continue;
      }
      if (!a.rest && !b.rest && a.offset < b.end() && b.offset < a.end()) {
        return fail(layout, "fields overlap");
      }
    }
  }
  return layout;
}

}  // namespace devio::catalogue
