/*
 * Carries out a catalogue feature's operations and events from its table entry. Call checks the
 * operation and the result pointer, lets the admit hook adjust a copy of the arguments, and run
 * dispatches on the composite kind: plain operations go through send_step (encode, optional
 * configuration claim, query, decode, interpret hook), kept settings through set_shared, and Each,
 * Chunks and WriteChunks through run_composite, which calls Call again for every step. Settings
 * refused with NotConnected queue in pending_ under pending_mutex_, are written to kept settings
 * under store_mutex_, and are replayed oldest first by write_pending_changes. Matching
 * notifications and foreign answers are decoded, then given to Producer subscribers and afterwards
 * to the class's raise hook.
 */
#include "devio/features/catalogue_feature.h"

#include <cstdio>

#include "devio/feature_registry.h"
#include "devio/features/kept_settings.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;
using catalogue::Composite;
using catalogue::EventSpec;
using catalogue::OpSpec;

namespace {

const catalogue::FeatureSpec& spec_of(int id) {
  const catalogue::FeatureSpec* spec = catalogue::find(id);
  // Only the classes made for catalogue entries are built with this id.
  if (spec == nullptr) std::abort();
  return *spec;
}

// "name=value, name=value" of the number fields.
std::string values_text(const catalogue::Layout& layout, const Answer& values) {
  std::string text;
  size_t i = 0;
  for (const catalogue::Field& f : layout) {
    // The bytes field is skipped without advancing i, so i stays aligned with numbers, which holds
    // only number fields in layout order; with "u8 a@0, bytes b@1:2, u8 c@3" and numbers {5, 7}
    // the text is "a=5, c=7".
    if (!f.number() || i >= values.numbers.size()) continue;
    if (!text.empty()) text += ", ";
    text += std::string(f.name) + "=" + std::to_string(values.numbers[i++]);
  }
  return text;
}

}  // namespace

CatalogueFeature::CatalogueFeature(int id, Byte index, std::weak_ptr<IDevice> device)
    : Feature(id, index, std::move(device)), spec_(&spec_of(id)) {}

CatalogueFeature::~CatalogueFeature() = default;

void CatalogueFeature::trace(const OpSpec& op, const char* ending) const {
  DEVIO_LOG(log(), kLogDebug, "%.*s::%.*s%s", static_cast<int>(spec_->class_name.size()),
            spec_->class_name.data(), static_cast<int>(op.trace.size()), op.trace.data(), ending);
}

// The index is 0-based. An unknown index leaves the caller's answer untouched; past that check the
// answer is reset to empty before anything can fail.
bool CatalogueFeature::Call(int index, const Args& args, Answer* answer) {
  const OpSpec* op = spec_->op(index);
  if (op == nullptr) {
    set_error(GeneralFailure, "no such operation");
    return false;
  }
  // Gives lower steps a place to decode into when the caller wants no result, so they never test
  // for null.
  Answer unused;
  Answer* out = answer != nullptr ? answer : &unused;
  *out = Answer{};
  if ((op->flags & catalogue::kNeedsOut) && answer == nullptr) {
    trace(*op, " null ptr");
    set_error(GeneralFailure, "no place for the result");
    return false;
  }
  // A copy, because admit may complete or change the arguments and the caller's must stay as
  // given.
  Args admitted = args;
  if (!admit(index, admitted)) return false;
  return run(*op, index, admitted, out);
}

bool CatalogueFeature::run(const OpSpec& op_spec, int index, const Args& args, Answer* out) {
  const OpSpec* op = &op_spec;
  switch (op->composite) {
    case Composite::None:
      return (op->flags & catalogue::kKeepsPending) ? set_shared(*op, args, out)
                                                    : send_step(*op, args, out);
    case Composite::Typed:
      return composite(index, args, out);
    case Composite::Unbuilt:
      trace(*op, " is not built");
      set_error(GeneralFailure, "operation not built");
      return false;
    case Composite::Each:
    case Composite::Chunks:
    case Composite::WriteChunks:
      return run_composite(*op, args, out);
  }
  // Reached only when composite holds a value outside the enum.
  return false;
}

bool CatalogueFeature::send_step(const OpSpec& op, const Args& args, Answer* answer) {
  std::vector<Byte> params;
  bool index_refused = false;
  // An idx field given a value outside 0..255 sets index_refused and picks the " has invalid
  // index" trace; every other misfit traces " has invalid argument". Both set Qrp20Error2.
  if (!catalogue::encode(op.params, args, params, index_refused)) {
    trace(op, index_refused ? " has invalid index" : " has invalid argument");
    set_error(Qrp20Error2);
    return false;
  }
  // Only the wording of the failure trace depends on this.
  const bool shared = op.flags & catalogue::kKeepsPending;
  if (op.flags & catalogue::kClaims) {
    if (!set_configured()) {
      DEVIO_LOG(log(), kLogInfo, "%.*s::%.*s set_configured failed",
                static_cast<int>(spec_->class_name.size()), spec_->class_name.data(),
                static_cast<int>(op.trace.size()), op.trace.data());
      return false;
    }
  }
  std::vector<Byte> result;
  // The answer must carry op.need payload bytes; a shorter one fails with CommandResponseTooShort,
  // which the trace below tells apart.
  const Query query = Query(op.function)
                          .with(std::move(params))
                          .need(op.need)
                          .cached((op.flags & catalogue::kCached) ? 1 : 0);
  if (!sendFeatureQuery(query, result)) {
    if (error_record().err != CommandResponseTooShort) {
      trace(op, shared ? " sendFeatureCommand failed" : " failed");
    } else {
      trace(op, (op.flags & catalogue::kNeedsData) && result.empty()
                    ? " sendFeatureCommand failed, CommandResponseTooShort"
                    : " response too short");
    }
    return false;
  }
  *answer = catalogue::decode(op.answer, result);
  return interpret(op.position - 1, args, *answer);
}

// Only NotConnected leads to queueing; every other failure returns false as it is. The arguments
// are queued before registration so the queue already holds them when it is registered, and the
// error is cleared so the caller sees success.
bool CatalogueFeature::set_shared(const OpSpec& op, const Args& args, Answer* answer) {
  if (send_step(op, args, answer)) return true;
  if (error_record().err != NotConnected) return false;
  DEVIO_LOG(log(), kLogInfo, "Feature 0x%04X caching pending change", id());
  {
    std::lock_guard lock(pending_mutex_);
    pending_.push_back(args);
  }
  if (!register_pending_change()) {
    DEVIO_LOG(log(), kLogInfo, "Feature 0x%04X set_pending failed", id());
    // Reported as failed, so it must not go out later either.
    std::lock_guard lock(pending_mutex_);
    if (!pending_.empty()) pending_.pop_back();
    return false;
  }
  store_pending();
  clear_error();
  return true;
}

// Sends the oldest change first, copied under the lock but sent without it, and removes it only
// after it succeeded; the first failure stops the loop and leaves it and the later ones for the
// next connection. The kept list is rewritten in every case.
bool CatalogueFeature::write_pending_changes(bool) {
  const OpSpec* op = pending_op();
  if (op == nullptr) return true;
  bool ok = true;
  for (;;) {
    Args next;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_.empty()) break;
      next = pending_.front();
    }
    Answer unused;
    if (!send_step(*op, next, &unused)) {
      ok = false;
      break;
    }
    std::lock_guard lock(pending_mutex_);
    // Re-checked because the lock was released during the send.
    if (!pending_.empty()) pending_.erase(pending_.begin());
  }
  store_pending();
  return ok;
}

// Only the first flagged operation is used, even when several carry kKeepsPending.
const OpSpec* CatalogueFeature::pending_op() const {
  for (const OpSpec& op : spec_->ops) {
    if (op.flags & catalogue::kKeepsPending) return &op;
  }
  return nullptr;
}

// The snapshot and the write happen under one lock, so two stores cannot interleave. The identity
// is fetched once, when the device is still alive; failing to keep the list is only logged.
void CatalogueFeature::store_pending() {
  std::lock_guard lock(store_mutex_);
  std::vector<Args> list = pending_changes();
  if (identity_.empty()) {
    if (auto dev = device()) identity_ = kept_settings::identity(*dev);
  }
  if (identity_.empty() || !kept_settings::store(identity_, id(), list)) {
    DEVIO_LOG(log(), kLogInfo, "Feature 0x%04X could not keep its pending changes for later runs",
              id());
  }
}

// Kept settings replace the pending list rather than join it; an empty kept list leaves it as it
// was. A failed registration is only logged.
void CatalogueFeature::restore_pending_changes() {
  if (pending_op() == nullptr) return;
  auto dev = device();
  if (!dev) return;
  ErrorRecordGuard keep;
  std::vector<Args> kept;
  {
    std::lock_guard lock(store_mutex_);
    identity_ = kept_settings::identity(*dev);
    kept = kept_settings::load(identity_, id());
  }
  if (kept.empty()) return;
  {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(kept);
  }
  DEVIO_LOG(log(), kLogInfo, "Feature 0x%04X restored %zu pending change(s)", id(),
            pending_changes().size());
  if (!register_pending_change()) {
    DEVIO_LOG(log(), kLogInfo, "Feature 0x%04X set_pending failed", id());
  }
}

std::vector<Args> CatalogueFeature::pending_changes() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

// op_a and op_b are 1-based positions, hence the -1. Every step goes through Call, so admit hooks
// and kNeedsOut checks apply to each; with appends the index or offset after the caller's numbers.
bool CatalogueFeature::run_composite(const OpSpec& op, const Args& args, Answer* answer) {
  auto with = [&](int64_t extra, std::vector<Byte> bytes = {}) {
    Args next{args.numbers, std::move(bytes)};
    next.numbers.push_back(extra);
    return next;
  };
  if (op.composite == Composite::WriteChunks) {
    const OpSpec& b = this->op(op.op_b - 1);
    // Op B's parameter layout must have a bytes field. With it at offset 3, room is 13, so 30
    // bytes go out as pieces at offsets 0, 13 and 26 of 13, 13 and 4 bytes; no bytes send no
    // pieces, only op A.
    const size_t room = catalogue::kMaxPayload - b.params.bytes_field()->offset;
    for (size_t offset = 0; offset < args.bytes.size(); offset += room) {
      const size_t n = std::min(room, args.bytes.size() - offset);
      std::vector<Byte> piece(args.bytes.begin() + static_cast<long>(offset),
                              args.bytes.begin() + static_cast<long>(offset + n));
      if (!Call(op.op_b - 1, with(static_cast<int64_t>(offset), std::move(piece)), nullptr)) {
        return false;
      }
    }
    // An op_a of 0 means there is no closing operation.
    return op.op_a == 0 || Call(op.op_a - 1, Args{args.numbers, {}}, nullptr);
  }
  Answer first;
  if (!Call(op.op_a - 1, Args{args.numbers, {}}, &first)) return false;
  // A field the answer layout lacks reads 0, giving no items or no bytes.
  const int64_t total = first.value(this->op(op.op_a - 1).answer, op.field);
  if (op.composite == Composite::Each) {
    for (int64_t i = 0; i < total; ++i) {
      Answer item;
      if (!Call(op.op_b - 1, with(i), &item)) return false;
      answer->items.push_back(std::move(item));
    }
    return true;
  }
  // Chunks: each answer says how far it got by the bytes it carries.
  std::vector<Byte> collected;
  // Each request asks from the count collected so far; with total 20 and 16-byte pieces, two
  // requests collect 32 bytes, cut to 20. An empty piece fails with EmptyResponse, since the loop
  // could not end otherwise.
  while (static_cast<int64_t>(collected.size()) < total) {
    Answer piece;
    if (!Call(op.op_b - 1, with(static_cast<int64_t>(collected.size())), &piece)) return false;
    if (piece.bytes.empty()) {
      set_error(EmptyResponse);
      return false;
    }
    collected.insert(collected.end(), piece.bytes.begin(), piece.bytes.end());
  }
  collected.resize(static_cast<size_t>(total));
  answer->bytes = std::move(collected);
  return true;
}

// The first Notification event taking any function or this exact one wins; a kOtherFunction event,
// the last such one listed, is used only when none matched. A payload shorter than the event's
// need raises nothing.
void CatalogueFeature::handle_notification(int function, const std::vector<Byte>& payload) {
  const EventSpec* match = nullptr;
  const EventSpec* other = nullptr;
  for (const EventSpec& e : spec_->events) {
    if (e.source != catalogue::Source::Notification) continue;
    if (e.function == catalogue::kOtherFunction) {
      other = &e;
    } else if (e.function == catalogue::kAnyFunction || e.function == function) {
      match = &e;
      break;
    }
  }
  if (match == nullptr) match = other;
  if (match == nullptr) return;
  if (payload.size() < match->need) {
    if (match->flags & catalogue::kShortSetsError) set_error(CommandResponseTooShort);
    return;
  }
  raise_event(*match, 0, payload);
}

// The first ForeignAnswer event with this exact function and a long enough payload is raised;
// shorter payloads skip to later entries, and an unmatched answer leaves only the debug trace.
void CatalogueFeature::handle_unexpected_response(unsigned function, unsigned swid,
                                                  const std::vector<Byte>& payload) {
  DEVIO_LOG(log(), kLogDebug, "%.*s::onUnexpectedResponse(func=%d, swid=0x%x)",
            static_cast<int>(spec_->class_name.size()), spec_->class_name.data(),
            static_cast<int>(function), swid);
  for (const EventSpec& e : spec_->events) {
    if (e.source != catalogue::Source::ForeignAnswer) continue;
    if (e.function != static_cast<int>(function) || payload.size() < e.need) continue;
    raise_event(e, swid, payload);
    return;
  }
}

// Decoded once; subscribers run first, each given the values captured by copy and the event's full
// name, then the class's raise hook.
void CatalogueFeature::raise_event(const EventSpec& event, unsigned swid,
                                   const std::vector<Byte>& payload) {
  const Answer values = catalogue::decode(event.payload, payload);
  if (event.flags & catalogue::kTraceSending) {
    const std::string text = values_text(event.payload, values);
    DEVIO_LOG(log(), kLogDebug, "sending %.*s(swid=0x%x %s)",
              static_cast<int>(event.handler.size()), event.handler.data(), swid, text.c_str());
  }
  Producer<ICatalogueFeature::Event>::produce(
      [&event, swid, values](ICatalogueFeature::Event* s) {
        s->onCatalogueEvent(event, swid, values);
      },
      event.name.c_str());
  raise(event, swid, values);
}

// Defaults: admit and interpret accept, composite fails as not built, raise does nothing.
bool CatalogueFeature::admit(int, Args&) {
  return true;
}
// Goes straight to send_step, skipping admit, the kNeedsOut check, composite dispatch and the
// pending path of kept settings; the index is not range-checked.
bool CatalogueFeature::send_unchecked(int index, const Args& args, Answer* answer) {
  Answer unused;
  Answer* out = answer != nullptr ? answer : &unused;
  *out = Answer{};
  return send_step(op(index), args, out);
}

bool CatalogueFeature::interpret(int, const Args&, Answer&) {
  return true;
}
bool CatalogueFeature::composite(int index, const Args&, Answer*) {
  trace(op(index), " is not built");
  set_error(GeneralFailure, "operation not built");
  return false;
}
void CatalogueFeature::raise(const EventSpec&, unsigned, const Answer&) {}

// An id without a catalogue entry aborts here, at registration. Quiet features register with a
// null log; each object built restores kept settings only after make has put it in a shared_ptr.
void register_catalogue_factory(
    int id, std::shared_ptr<CatalogueFeature> (*make)(Byte index, std::weak_ptr<IDevice> device)) {
  const catalogue::FeatureSpec& spec = spec_of(id);
  register_feature(
      id,
      [make](Byte index, std::weak_ptr<IDevice> device) -> std::shared_ptr<Feature> {
        std::shared_ptr<CatalogueFeature> feature = make(index, std::move(device));
        feature->restore_pending_changes();
        return feature;
      },
      (spec.flags & catalogue::kQuiet) != 0 ? nullptr : spec.log);
}

}  // namespace devio
