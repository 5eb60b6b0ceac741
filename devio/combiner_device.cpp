/*
 * Presents several piece transports, each keyed by a piece bit, as one IHardwareDevice. The pieces
 * live in a map guarded by mutex_ and are handed out as an immutable snapshot. This lets open,
 * close, write and the subscription hooks walk the pieces and call into them without holding the
 * lock. Subscribing to this device's Read or Write events sets a flag and subscribes the device to
 * every piece. add_piece reads those flags so that a piece joining later is subscribed too, and
 * remove_piece unsubscribes and closes the piece it takes out. Events from the pieces are then
 * produced again as this device's own.
 */
#include "devio/combiner_device.h"

#include "devio/combiner_bus.h"
#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/log.h"

namespace devio {
namespace {
LogContext g_log("CombinerDevice");
}  // namespace

// The first piece fixes the identity: path, pid, name and needed mask; later pieces only fill the
// map. Publishing here means pieces() never returns null.
CombinerDevice::CombinerDevice(std::weak_ptr<CombinerBus> bus,
                               std::shared_ptr<IHardwareDevice> first_piece)
    : bus_(std::move(bus)),
      path_(first_piece->physical_id()),
      pid_(first_piece->pid()),
      name_(first_piece->name()),
      needed_(first_piece->pieces_needed()) {
  pieces_[first_piece->piece()] = std::move(first_piece);
  publish_pieces_locked();
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice constructor (pid = 0x%x)", pid_);
}

CombinerDevice::~CombinerDevice() {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::~CombinerDevice (pid = 0x%x)", pid_);
}

std::shared_ptr<const CombinerDevice::Pieces> CombinerDevice::pieces() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

// The caller holds mutex_. Each change builds a new map, so a snapshot a reader already holds
// stays unchanged and keeps its pieces alive.
void CombinerDevice::publish_pieces_locked() {
  snapshot_ = std::make_shared<const Pieces>(pieces_);
}

// Empty once the bus object is gone.
std::weak_ptr<IHardwareBus> CombinerDevice::bus() {
  return bus_.lock();
}

// The piece keys are bits, ORed together and compared with the needed mask. With needed_ 3 (binary
// 11), pieces 1 and 2 give 3 and the device is whole. Piece 1 alone gives 1, and 3 & 1 is not 3,
// so it is not.
bool CombinerDevice::whole() {
  int bits = 0;
  const auto snapshot = pieces();
  for (const auto& [bit, piece] : *snapshot) bits |= bit;
  const bool result = (needed_ & bits) == needed_;
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::whole = %d (need %d, got %d)", result ? 1 : 0,
            needed_, bits);
  return result;
}

bool CombinerDevice::add_piece(std::shared_ptr<IHardwareDevice> piece) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::add_piece enter");
  const int bit = piece->piece();
  bool reading, logging_writes;
  {
    std::lock_guard lock(mutex_);
    // A second piece with the same bit is ignored, so the first one and its subscriptions stay in
    // use.
    if (pieces_.count(bit) != 0) {
      DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::add_piece keeping existing piece");
      return true;
    }
    // The flags are copied and the lock released, so the subscribing below calls into the piece
    // outside mutex_.
    reading = reading_;
    logging_writes = logging_writes_;
  }
  bool ret = true;
  // The piece is subscribed before it enters the map, so it already forwards reads and writes by
  // the time it first appears in a snapshot.
  if (reading) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::add_piece reading, so subscribing to new piece");
    ret = Subscriber<IHardwareDevice::Read>::subscribe(piece, Delivery::Immediate,
                                                       "IHardwareDevice::Read");
  }
  if (logging_writes) {
    DEVIO_LOG(g_log, kLogInfo,
              "CombinerDevice::add_piece logging writes, so subscribing to new piece");
    ret = Subscriber<IHardwareDevice::Write>::subscribe(piece, Delivery::Immediate,
                                                        "IHardwareDevice::Write");
  }
  {
    std::lock_guard lock(mutex_);
    pieces_[bit] = std::move(piece);
    publish_pieces_locked();
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::add_piece exit, ret=%d", ret ? 1 : 0);
  return ret;
}

bool CombinerDevice::remove_piece(std::shared_ptr<IHardwareDevice> piece) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::remove_piece enter");
  // Pieces are matched by path, not by bit, so a piece that is not in this device removes nothing.
  const std::string path = piece->path();
  std::shared_ptr<IHardwareDevice> removed;
  bool empty;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
      if (it->second && it->second->path() == path) {
        removed = std::move(it->second);
        pieces_.erase(it);
        publish_pieces_locked();
        break;
      }
    }
    // Emptiness is reported whether or not this piece was found; the bus erases the device when
    // the result is true.
    empty = pieces_.empty();
  }
  // Unsubscribing and closing happen after the lock is released, on the piece that was taken out
  // of the map.
  if (removed) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::remove_piece erasing piece from device");
    Subscriber<IHardwareDevice::Read>::unsubscribe(removed);
    Subscriber<IHardwareDevice::Write>::unsubscribe(removed);
    removed->close();
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::remove_piece exit, is_empty=%d", empty ? 1 : 0);
  return empty;
}

bool CombinerDevice::open() {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::open enter");
  const auto snapshot = pieces();
  // Every piece must open: the first failure ends the walk and returns false. With no pieces, the
  // result is true.
  for (const auto& [bit, piece] : *snapshot) {
    if (!piece || !piece->open()) {
      DEVIO_LOG(g_log, kLogInfo,
                "CombinerDevice::open exit (false, could not open a piece of device)");
      return false;
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::open exit (true)");
  return true;
}

void CombinerDevice::close() {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::close enter");
  const auto snapshot = pieces();
  for (const auto& [bit, piece] : *snapshot) {
    if (piece) piece->close();
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::close exit");
}

bool CombinerDevice::write(std::vector<Byte> report, bool blocking) {
  // Only blocking writes open the pieces first; a non-blocking write goes to the piece as it is.
  if (blocking && !open()) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::write open failed");
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::write enter");
  const auto snapshot = pieces();
  // The map is in ascending bit order, so the write goes to the lowest-bit piece whose report size
  // holds the report. With pieces of sizes 7 and 20, a 20-byte report skips the first and goes to
  // the second. A 25-byte report finds no piece and fails with WriteExceedsCollectionSize.
  for (const auto& [bit, piece] : *snapshot) {
    if (!piece || piece->report_size() < static_cast<int>(report.size())) continue;
    // Moving the report is fine because the loop returns right after this one write.
    const bool ok = piece->write(std::move(report), blocking);
    if (ok) {
      DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::write exit (true, wrote to device)");
    } else {
      DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::write exit (false, failed to write to device)");
    }
    return ok;
  }
  set_error(WriteExceedsCollectionSize, "WriteExceedsCollectionSize");
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::write exit (false, WriteExceedsCollectionSize)");
  return false;
}

bool CombinerDevice::verify_connection_following_timeout() {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::verify_connection_following_timeout() enter");
  bool result = true;
  const auto snapshot = pieces();
  // Every piece is checked, even after one fails, and any failure makes the result false.
  for (const auto& [bit, piece] : *snapshot) {
    if (piece && !piece->verify_connection_following_timeout()) result = false;
  }
  if (!result) {
    DEVIO_LOG(g_log, kLogWarning,
              "CombinerDevice::verify_connection_following_timeout() returning false");
  }
  DEVIO_LOG(g_log, kLogInfo,
            "CombinerDevice::verify_connection_following_timeout() exit, returning %d",
            result ? 1 : 0);
  return result;
}

void CombinerDevice::onRead(std::vector<Byte> report, bool remap_index, unsigned error,
                            unsigned length) {
  DEVIO_LOG(g_log, kLogVerbose, "CombinerDevice::onRead enter");
  DEVIO_LOG(g_log, kLogVerbose, "CombinerDevice::onRead producing read event");
  // A read from any piece comes out as a read of this device, with its fields unchanged.
  Producer<IHardwareDevice::Read>::produce(
      [report = std::move(report), remap_index, error, length](IHardwareDevice::Read* s) {
        s->onRead(report, remap_index, error, length);
      },
      "CombinerDevice::Read::onRead");
  DEVIO_LOG(g_log, kLogVerbose, "CombinerDevice::onRead exit");
}

void CombinerDevice::onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) {
  Producer<IHardwareDevice::Write>::produce(
      [report = std::move(report), err, sys](IHardwareDevice::Write* s) {
        s->onWrite(report, err, sys);
      },
      "CombinerDevice::Write::onWrite");
}

bool CombinerDevice::on_subscribe(IHardwareDevice::Read*) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::on_subscribe enter");
  {
    // The flag is set before the walk, so a piece that add_piece adds meanwhile gets subscribed
    // there instead of being missed.
    std::lock_guard lock(mutex_);
    reading_ = true;
  }
  const auto snapshot = pieces();
  for (const auto& [bit, piece] : *snapshot) {
    if (!piece) {
      DEVIO_LOG(g_log, kLogWarning, "CombinerDevice::on_subscribe (read) piece.second is nullptr");
      continue;
    }
    if (!Subscriber<IHardwareDevice::Read>::subscribe(piece, Delivery::Immediate,
                                                      "IHardwareDevice::Read")) {
      DEVIO_LOG(g_log, kLogInfo,
                "CombinerDevice::on_subscribe exit (false, could not subscribe to read a piece)");
      // The first piece that cannot be subscribed fails the whole subscription.
      return false;
    }
    DEVIO_LOG(g_log, kLogInfo,
              "CombinerDevice::on_subscribe successfully subscribed to read a piece");
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::on_subscribe exit (true)");
  return true;
}

void CombinerDevice::on_unsubscribe(IHardwareDevice::Read*) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::on_unsubscribe enter");
  // The pieces stay subscribed while any reader of this device remains; only the last one leaving
  // detaches them.
  if (Producer<IHardwareDevice::Read>::subscriber_count() != 0) {
    DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::on_unsubscribe exit, still subscribers remaining");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }
  const auto snapshot = pieces();
  for (const auto& [bit, piece] : *snapshot) {
    if (!piece) {
      DEVIO_LOG(g_log, kLogWarning,
                "CombinerDevice::on_unsubscribe (read) piece.second is nullptr");
      continue;
    }
    Subscriber<IHardwareDevice::Read>::unsubscribe(piece);
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::on_unsubscribe exit");
}

bool CombinerDevice::on_subscribe(IHardwareDevice::Write*) {
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::on_subscribe enter");
  {
    std::lock_guard lock(mutex_);
    // As with reads, this flag tells add_piece to subscribe new pieces to writes too.
    logging_writes_ = true;
  }
  const auto snapshot = pieces();
  for (const auto& [bit, piece] : *snapshot) {
    if (!piece) continue;
    if (!Subscriber<IHardwareDevice::Write>::subscribe(piece, Delivery::Immediate,
                                                       "IHardwareDevice::Write")) {
      DEVIO_LOG(g_log, kLogInfo,
                "CombinerDevice::on_subscribe exit (false, could not subscribe to writes from a "
                "piece)");
      return false;
    }
    DEVIO_LOG(g_log, kLogInfo,
              "CombinerDevice::on_subscribe successfully subscribed to writes from a piece");
  }
  DEVIO_LOG(g_log, kLogInfo, "CombinerDevice::on_subscribe exit (true)");
  return true;
}

}  // namespace devio
