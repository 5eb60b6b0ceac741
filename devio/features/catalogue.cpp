// The catalogue table as data, checked when the library is compiled, and the coding of
// values into parameters and out of answers.
#include "devio/features/catalogue.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "devio/log.h"

namespace devio::catalogue {
namespace {

// End also marks a default-constructed Row, so end_row() is just Row{}.
enum class RowKind : uint8_t { Feature, Op, Event, End };

// One line of catalogue.def.
struct Row {
  RowKind kind = RowKind::End;
  int id = 0;
  std::string_view name;  // class, operation or event type
  // Feature rows put the interface here, operation rows the trace name and event rows the handler.
  std::string_view text;  // interface, trace name or handler
  int function = 0;
  unsigned flags = 0;
  std::string_view params;
  // Event rows keep their payload layout in this field too.
  std::string_view answer;  // an operation's answer, an event's payload
  size_t need = 0;
  Composite composite = Composite::None;
  int op_a = 0;
  std::string_view field;
  int op_b = 0;
  Source source = Source::Notification;
  bool typed = false;
};

constexpr Row feature_row(int id, std::string_view cls, std::string_view interface, unsigned flags,
                          bool typed) {
  Row r;
  r.kind = RowKind::Feature;
  r.id = id;
  r.name = cls;
  r.text = interface;
  r.flags = flags;
  r.typed = typed;
  return r;
}

constexpr Row op_row(std::string_view name, std::string_view trace, int function, unsigned flags,
                     std::string_view params, std::string_view answer, size_t need) {
  Row r;
  r.kind = RowKind::Op;
  r.name = name;
  r.text = trace;
  r.function = function;
  r.flags = flags;
  r.params = params;
  r.answer = answer;
  r.need = need;
  return r;
}

constexpr Row composite_row(std::string_view name, Composite kind, int op_a, std::string_view field,
                            int op_b) {
  Row r;
  r.kind = RowKind::Op;
  r.name = name;
  r.text = name;
  r.function = kNoFunction;
  r.composite = kind;
  r.op_a = op_a;
  r.field = field;
  r.op_b = op_b;
  return r;
}

constexpr Row event_row(std::string_view type, std::string_view handler, Source source,
                        int function, unsigned flags, size_t need, std::string_view payload) {
  Row r;
  r.kind = RowKind::Event;
  r.name = type;
  r.text = handler;
  r.source = source;
  r.function = function;
  r.flags = flags;
  r.need = need;
  r.answer = payload;
  return r;
}

constexpr Row end_row() {
  return Row{};
}

// clang-format off
#define CATALOGUE_FEATURE(ID, CLASS, INTERFACE, FLAGS) \
  feature_row(0x##ID, #CLASS, #INTERFACE, FLAGS, false),
// 0x##ID turns a bare 1B04 into 0x1B04, and #CLASS turns the class into its name string.
#define CATALOGUE_TYPED(ID, CLASS, INTERFACE, FLAGS) \
  feature_row(0x##ID, #CLASS, #INTERFACE, FLAGS, true),
#define CATALOGUE_OP_AS(NAME, TRACE, FUNCTION, FLAGS, PARAMS, ANSWER, NEED) \
  op_row(#NAME, #TRACE, FUNCTION, FLAGS, PARAMS, ANSWER, NEED),
#define CATALOGUE_OP(NAME, FUNCTION, FLAGS, PARAMS, ANSWER, NEED) \
  CATALOGUE_OP_AS(NAME, NAME, FUNCTION, FLAGS, PARAMS, ANSWER, NEED)
#define CATALOGUE_COMPOSITE(NAME, KIND, OP_A, FIELD, OP_B) \
  composite_row(#NAME, Composite::KIND, OP_A, FIELD, OP_B),
#define CATALOGUE_EVENT(TYPE, HANDLER, SOURCE, FUNCTION, FLAGS, NEED, PAYLOAD) \
  event_row(#TYPE, #HANDLER, Source::SOURCE, FUNCTION, FLAGS, NEED, PAYLOAD),
#define CATALOGUE_END() end_row(),
// clang-format on

constexpr Row kRows[] = {
#include "devio/features/catalogue.def"
};

#undef CATALOGUE_FEATURE
#undef CATALOGUE_TYPED
#undef CATALOGUE_OP
#undef CATALOGUE_OP_AS
#undef CATALOGUE_COMPOSITE
#undef CATALOGUE_EVENT
#undef CATALOGUE_END

constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// ---- Checks of the table, run by the compiler ----

constexpr bool hex_matches(std::string_view digits, int id) {
  // Upper-case digits only: id 0x1B04 matches "1B04" but not "1b04".
  constexpr char kHex[] = "0123456789ABCDEF";
  if (digits.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (digits[i] != kHex[(id >> (12 - 4 * i)) & 0xF]) return false;
  }
  return true;
}

// Every fixed-size field lies within the checked length: nothing is read that did not
// arrive unless the operation zero-extends on purpose.
constexpr bool within(const Layout& layout, size_t need) {
  for (const Field& f : layout) {
    // Fields marked rest take whatever arrives and are exempt.
    if (!f.rest && f.end() > need) return false;
  }
  return true;
}

// The rows of the feature whose first operation row is at `first`.
constexpr int ops_of(size_t first) {
  int n = 0;
  // Counts the consecutive Op rows, stopping at the first Event or End row.
  for (size_t i = first; i < kRowCount && kRows[i].kind == RowKind::Op; ++i) ++n;
  return n;
}

constexpr bool composite_ok(const Row& row, size_t first_op, int op_count) {
  // Operation positions are 1-based within the feature; out-of-range positions give nullptr.
  auto op = [&](int position) -> const Row* {
    return position >= 1 && position <= op_count ? &kRows[first_op + position - 1] : nullptr;
  };
  switch (row.composite) {
    case Composite::None:
      // Only called for composite rows, so None here is an error.
      return false;
    case Composite::Typed:
    case Composite::Unbuilt:
      return true;
    case Composite::Each:
    case Composite::Chunks: {
      const Row* a = op(row.op_a);
      const Row* b = op(row.op_b);
      if (!a || !b || a->composite != Composite::None || b->composite != Composite::None) {
        return false;
      }
      // The field the composite iterates over must be a value in A's answer.
      if (parse_layout(a->answer).value_index(row.field) < 0) return false;
      // B takes the composite's arguments and one more number: the index or offset.
      if (parse_layout(b->params).numbers() != parse_layout(a->params).numbers() + 1) return false;
      // Each needs nothing more, while Chunks also needs B's answer to carry a bytes field.
      return row.composite == Composite::Each || parse_layout(b->answer).bytes_field() != nullptr;
    }
    case Composite::WriteChunks: {
      const Row* b = op(row.op_b);
      if (!b || b->composite != Composite::None) return false;
      const Layout params = parse_layout(b->params);
      const Field* bytes = params.bytes_field();
      // The data to write must go in a rest-length bytes field of B's parameters.
      if (!bytes || !bytes->rest) return false;
      const Row* a = op(row.op_a);
      // op_a of 0 means no A operation; otherwise B takes one number more than A.
      return row.op_a == 0 || (a && parse_layout(a->params).numbers() + 1 == params.numbers());
    }
  }
  return false;
}

// The first row that is wrong, or -1.
constexpr int first_bad_row() {
  int last_id = -1;
  size_t first_op = 0;
  int op_count = 0;
  bool open = false;
  for (size_t i = 0; i < kRowCount; ++i) {
    const Row& row = kRows[i];
    const int at = static_cast<int>(i);
    switch (row.kind) {
      case RowKind::Feature:
        // A feature cannot start while another is open, and ids must rise strictly, which also
        // rules out duplicates.
        if (open || row.id <= last_id) return at;
        // starts_with guarantees at least 7 characters, so substr(7, 4) is valid; a shorter tail
        // fails the size check in hex_matches. Example: id 0x0005 needs "Feature0005".
        if (!row.name.starts_with("Feature") || !hex_matches(row.name.substr(7, 4), row.id)) {
          return at;
        }
        if (!row.text.starts_with("IFeature") || !hex_matches(row.text.substr(8, 4), row.id)) {
          return at;
        }
        open = true;
        last_id = row.id;
        first_op = i + 1;
        op_count = ops_of(first_op);
        // Every feature must have at least one operation row right after it.
        if (op_count == 0) return at;
        break;
      case RowKind::Op: {
        if (!open) return at;
        if (row.composite != Composite::None) {
          if (!composite_ok(row, first_op, op_count)) return at;
          break;
        }
        // The function must fit in a nibble, 0 to 15.
        if (row.function < 0 || row.function > 15 || row.need > kMaxPayload) return at;
        const Layout params = parse_layout(row.params);
        const Layout answer = parse_layout(row.answer);
        if (!params.ok() || !answer.ok()) return at;
        if (!(row.flags & kZeroExtend) && !within(answer, row.need)) return at;
        for (const Field& f : answer) {
          // Pad and Index are only meaningful in parameters.
          if (f.kind == FieldKind::Pad || f.kind == FieldKind::Index) return at;
        }
        break;
      }
      case RowKind::Event: {
        if (!open) return at;
        const Layout payload = parse_layout(row.answer);
        if (!payload.ok() || !within(payload, row.need) || row.need > kMaxPayload) return at;
        // Event functions range from kOtherFunction to 15.
        if (row.function < kOtherFunction || row.function > 15) return at;
        break;
      }
      case RowKind::End:
        if (!open) return at;
        open = false;
        break;
    }
  }
  // A final feature without an End row is reported as row kRowCount.
  return open ? static_cast<int>(kRowCount) : -1;
}

// A malformed row stops the build; the compiler's message names it (from 0) as the
// argument of TableRowIsMalformed.
template <int Row>
struct TableRowIsMalformed {
  // The bad row's number shows up as the template argument in the compiler's message.
  static_assert(Row == -1, "a row of catalogue.def is malformed");
  static constexpr bool ok = true;
};
static_assert(TableRowIsMalformed<first_bad_row()>::ok);

// ---- The catalogue at run time ----

struct Index {
  std::vector<FeatureSpec> features;
  // Maps a feature id to its position in `features`.
  std::map<int, size_t> by_id;
  // A deque, because spec.log and the LogContext tags point into these elements, and push_back on
  // a deque does not move existing ones.
  std::deque<LogContext> logs;  // one per class: its tag filters the class's lines
  std::deque<std::string> tags;
};

// The compile-time check ensures each Op and Event row follows an open Feature row, so `current`
// is set whenever it is used.
Index build() {
  Index index;
  FeatureSpec* current = nullptr;
  for (const Row& row : kRows) {
    switch (row.kind) {
      case RowKind::Feature: {
        index.features.emplace_back();
        current = &index.features.back();
        current->id = row.id;
        current->class_name = row.name;
        current->interface_name = row.text;
        current->flags = row.flags;
        current->typed = row.typed;
        break;
      }
      case RowKind::Op: {
        OpSpec op;
        // 1-based, matching the op_a and op_b positions in composite rows.
        op.position = static_cast<int>(current->ops.size()) + 1;
        op.name = row.name;
        op.trace = row.text;
        op.function = row.function;
        op.flags = row.flags;
        op.params = parse_layout(row.params);
        op.answer = parse_layout(row.answer);
        op.need = row.need;
        op.composite = row.composite;
        op.op_a = row.op_a;
        op.field = row.field;
        op.op_b = row.op_b;
        current->ops.push_back(op);
        break;
      }
      case RowKind::Event: {
        EventSpec event;
        event.type = row.name;
        event.handler = row.text;
        event.source = row.source;
        event.function = row.function;
        event.flags = row.flags;
        event.need = row.need;
        event.payload = parse_layout(row.answer);
        // Example: interface IFeature1234, type Changed and handler onChanged give
        // "IFeature1234::Changed::onChanged".
        event.name = std::string(current->interface_name) + "::" + std::string(row.name) +
                     "::" + std::string(row.text);
        current->events.push_back(std::move(event));
        break;
      }
      case RowKind::End:
        current = nullptr;
        break;
    }
  }
  // Runs after every feature has been added, so the vector no longer reallocates under the spec
  // references used here.
  for (size_t i = 0; i < index.features.size(); ++i) {
    FeatureSpec& spec = index.features[i];
    index.by_id[spec.id] = i;
    index.tags.emplace_back(spec.class_name);
    index.logs.emplace_back(index.tags.back().c_str());
    spec.log = &index.logs.back();
  }
  return index;
}

const Index& index() {
  // A function-local static, built once on first use, with thread-safe initialisation.
  static const Index built = build();
  return built;
}

int64_t read_number(const Field& f, const std::vector<Byte>& payload) {
  // Bytes past the end of the payload read as zero, which is how short answers are zero-extended.
  auto at = [&](size_t i) -> int64_t { return i < payload.size() ? payload[i] : 0; };
  const size_t o = f.offset;
  switch (f.kind) {
    case FieldKind::U8:
    case FieldKind::Index:
      return at(o);
    case FieldKind::S8:
      return static_cast<int8_t>(at(o));
    case FieldKind::U16:
      // Big-endian: {0x01, 0x2C} at the offset gives 300.
      return at(o) << 8 | at(o + 1);
    case FieldKind::S16:
      // {0xFF, 0xFE} gives -2.
      return static_cast<int16_t>(at(o) << 8 | at(o + 1));
    case FieldKind::U32:
      return at(o) << 24 | at(o + 1) << 16 | at(o + 2) << 8 | at(o + 3);
    case FieldKind::NonZero:
      return at(o) != 0 ? 1 : 0;
    case FieldKind::Bit:
    case FieldKind::Bits:
      // Example: bit 2 and width 3 on the byte 0b00011100 give 7.
      return (at(o) >> f.bit) & ((1 << f.width) - 1);
    case FieldKind::Bytes:
    case FieldKind::Pad:
      break;
  }
  return 0;
}

// Whether `v` fits the field, and its bytes.
bool write_number(const Field& f, int64_t v, std::vector<Byte>& out) {
  // `out` must already be sized and zeroed, because Bit and Bits OR into bytes that other fields
  // may share.
  const size_t o = f.offset;
  auto fits = [&](int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  switch (f.kind) {
    case FieldKind::U8:
    case FieldKind::Index:
      if (!fits(0, 0xFF)) return false;
      out[o] = static_cast<Byte>(v);
      return true;
    case FieldKind::S8:
      if (!fits(-0x80, 0x7F)) return false;
      out[o] = static_cast<Byte>(v);
      return true;
    case FieldKind::U16:
    case FieldKind::S16:
      if (f.kind == FieldKind::U16 ? !fits(0, 0xFFFF) : !fits(-0x8000, 0x7FFF)) return false;
      out[o] = static_cast<Byte>(v >> 8);
      out[o + 1] = static_cast<Byte>(v);
      return true;
    case FieldKind::U32:
      if (!fits(0, 0xFFFFFFFF)) return false;
      for (int i = 0; i < 4; ++i) out[o + i] = static_cast<Byte>(v >> (24 - 8 * i));
      return true;
    case FieldKind::NonZero:
      // Any non-zero value is written as 1.
      out[o] = v != 0 ? 1 : 0;
      return true;
    case FieldKind::Bit:
      // Zero writes nothing and relies on the byte already being clear.
      if (v != 0) out[o] = static_cast<Byte>(out[o] | 1u << f.bit);
      return true;
    case FieldKind::Bits:
      if (!fits(0, (1 << f.width) - 1)) return false;
      out[o] = static_cast<Byte>(out[o] | v << f.bit);
      return true;
    case FieldKind::Bytes:
    case FieldKind::Pad:
      break;
  }
  return false;
}

}  // namespace

const std::vector<FeatureSpec>& features() {
  return index().features;
}

const FeatureSpec* find(int id) {
  const Index& i = index();
  auto it = i.by_id.find(id);
  return it == i.by_id.end() ? nullptr : &i.features[it->second];
}

// Returns `otherwise` when the layout has no such value or the answer holds too few numbers.
int64_t Answer::value(const Layout& layout, std::string_view name, int64_t otherwise) const {
  const int i = layout.value_index(name);
  return i >= 0 && static_cast<size_t>(i) < numbers.size() ? numbers[i] : otherwise;
}

bool encode(const Layout& layout, const Args& args, std::vector<Byte>& params,
            bool& index_refused) {
  index_refused = false;
  // Numbers are consumed in layout order, one per number field.
  if (args.numbers.size() != layout.numbers()) return false;
  const Field* bytes = layout.bytes_field();
  size_t length = layout.length();
  if (bytes == nullptr) {
    if (!args.bytes.empty()) return false;
  } else if (bytes->rest) {
    // Example: layout length 2, with a rest field at offset 1 and 5 bytes supplied, gives 6 bytes.
    length = std::max(length, bytes->offset + args.bytes.size());
  } else if (args.bytes.size() > bytes->width) {
    return false;
  }
  if (length > kMaxPayload) return false;
  params.assign(length, 0);
  size_t k = 0;
  for (const Field& f : layout) {
    if (f.kind == FieldKind::Bytes) {
      std::copy(args.bytes.begin(), args.bytes.end(), params.begin() + f.offset);
      continue;
    }
    if (f.kind == FieldKind::Pad) continue;
    if (!write_number(f, args.numbers[k++], params)) {
      // Tells the caller the refusal came from an out-of-range index rather than another argument.
      index_refused = f.kind == FieldKind::Index;
      return false;
    }
  }
  return true;
}

Answer decode(const Layout& layout, const std::vector<Byte>& payload) {
  Answer answer;
  answer.payload = payload;
  for (const Field& f : layout) {
    if (f.number()) {
      answer.numbers.push_back(read_number(f, payload));
    } else if (f.kind == FieldKind::Bytes) {
      const size_t from = std::min<size_t>(f.offset, payload.size());
      // Clamped to what arrived: a rest field at offset 3 of a 2-byte payload yields no bytes.
      const size_t to = f.rest ? payload.size() : std::min<size_t>(f.end(), payload.size());
      answer.bytes.assign(payload.begin() + from, payload.begin() + std::max(from, to));
    }
  }
  return answer;
}

}  // namespace devio::catalogue
