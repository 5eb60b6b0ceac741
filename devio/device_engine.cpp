// The protocol engine of Device: one exchange under the device lock, the retry loop with
// pings, software ids, the response cache, the receiver workaround and the classification
// of every report that arrives on the transport's read thread.
#include <cstdlib>
#include <optional>

#include "devio/device.h"
#include "devio/device_log.h"
#include "devio/report.h"

namespace devio {
namespace {

constexpr Byte kCacheSwid = 0x0A;  // stands for "any software id" in cache keys

// Errors after which sendSynchronousCommand pings and retries instead of giving up; any other code
// ends the loop at once.
bool is_soft_command_error(ErrorCode e) {
  return e == NoResponse || e == Qrp10Error7 || e == Qrp10Error9 || e == Qrp20Busy ||
         e == WriteDeviceNotFunctioning || e == SoftwareIdConflict;
}

// The command set without the two Qrp10 codes. A ping failing with one of these is retried, and
// any other ping failure ends the command.
bool is_soft_ping_error(ErrorCode e) {
  return e == NoResponse || e == Qrp20Busy || e == WriteDeviceNotFunctioning ||
         e == SoftwareIdConflict;
}

// Replaces the low nibble of byte 3 and keeps the high one, so 0x1B with swid 5 becomes 0x15.
// Reports of three bytes or fewer are left as they are.
void set_swid_nibble(std::vector<Byte>& report, unsigned swid) {
  if (report.size() > 3) report[3] = static_cast<Byte>((report[3] & 0xF0) | (swid & 0x0F));
}

// Returns 0 for a report too short to carry byte 3.
unsigned swid_nibble(const std::vector<Byte>& report) {
  return report.size() > 3 ? report[3] & 0x0F : 0;
}

std::vector<Byte> payload_of(const std::vector<Byte>& report) {
  return std::vector<Byte>(report.begin() + kHeaderLength, report.end());
}

}  // namespace

// Lexicographic order by unsigned byte, where a report that is a prefix of the other sorts first:
// {1,2} comes before {1,2,0}.
bool ReportLess::operator()(const std::vector<Byte>& a, const std::vector<Byte>& b) const noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

// ---- Software id ----

unsigned Device::swid() {
  // The id is picked lazily from the manager's low nibble. If there is no manager or it offers 0,
  // nothing is stored and 15 is returned, so a later call asks the manager again.
  unsigned current = swid_current_.load();
  if (current == 0) {
    if (auto m = manager_.lock()) {
      unsigned chosen = m->swid() & 0x0F;
      // Only the first caller picks; a concurrent switch keeps its choice.
      if (chosen != 0 && swid_current_.compare_exchange_strong(current, chosen)) current = chosen;
    }
  }
  return current != 0 ? current : 15;
}

unsigned Device::switch_swid_if_requested() {
  // The unlocked check keeps the common path free of swid_mutex_. The exchange under the lock lets
  // only one of several racing callers do the switch.
  if (swid_switch_requested_.load()) {
    std::lock_guard lock(swid_mutex_);
    if (swid_switch_requested_.exchange(false)) {
      // The id least recently seen in other programs' answers; on equal stamps the highest.
      unsigned best = 15;
      // Scans 15 down to 1, never 0, using strict less-than. With stamps 15:7, 9:3 and 4:3 the
      // choice is 9, because 4's equal stamp does not replace it.
      for (unsigned id = 15; id >= 1; --id) {
        if (swid_stamps_[id] < swid_stamps_[best]) best = id;
      }
      DEVIO_LOG(device_log(), kLogInfo, "switching software id from 0x%x to 0x%x",
                swid_current_.load(), best);
      swid_current_.store(best);
    }
  }
  return swid();
}

unsigned Device::random(unsigned lo, unsigned hi) {
  // The range is inclusive, so random(16, 255) yields 16 to 255; hi must not be below lo.
  return lo + static_cast<unsigned>(std::rand()) % (hi - lo + 1);
}

// ---- Sending ----

bool Device::sendCommand(const std::vector<Byte>& report, bool blocking) {
  // The checks run in this order, so an abandoned device reports Abandoned even if it was also
  // removed. An unopened transport returns false without setting an error here.
  if (abandoned_.load()) {
    DEVIO_LOG(device_log(), kLogError, "Device::sendCommand() - abandoned!");
    set_error(Abandoned);
    return false;
  }
  if (removed_.load()) {
    DEVIO_LOG(device_log(), kLogError, "Device::sendCommand() - removed!");
    set_error(DeviceRemoved);
    return false;
  }
  if (!hwdev_->open()) {
    DEVIO_LOG(device_log(), kLogError, "Device::sendCommand() - hardware device not open!");
    return false;
  }
  // A blocking send first starts the transport and its read subscription, so the answer has
  // somewhere to arrive. A non-blocking one, such as the flush report, skips this.
  if (blocking && (!start() || !ensure_read_subscription())) return false;
  if (!hwdev_->write(report, blocking)) {
    DEVIO_LOG(device_log(), kLogError,
              "Device::sendCommand() - hwdev->write() failed, errcode = %d!",
              static_cast<int>(error_record().err));
    return false;
  }
  return true;
}

void Device::report_write_outcome(ErrorCode err, unsigned sys) {
  onWrite({}, err, sys);
}

// Reports and records the error and returns false, so exchange paths can end with a single return.
bool Device::fail_exchange(ErrorCode err, unsigned sys, const char* str) {
  report_write_outcome(err, sys);
  set_error(err, str, sys);
  return false;
}

void Device::pause_ms(int ms) {
  // Sleeps up to ms but wakes early once abandon() is called; zero or negative waits return at
  // once.
  if (ms <= 0) return;
  std::unique_lock lock(pause_mutex_);
  platform::clock().waitFor(lock, pause_cv_, std::chrono::milliseconds(ms),
                            [&] { return abandoned_.load(); });
}

bool Device::ping(const std::vector<Byte>& command) {
  // Switching first means a pending switch takes effect before the ping carries the id. The ping
  // goes to the command's device index (byte 1), carries a random byte from 16 to 255, and
  // is_command false skips before_synchronous_command.
  const unsigned id = switch_swid_if_requested();
  const Byte device_index = command.size() > 1 ? command[1] : kDirectDeviceIndex;
  const std::vector<Byte> request =
      make_root_ping(device_index, id, static_cast<Byte>(random(16, 255)));
  static const std::vector<unsigned> kPingPosition{2};
  std::vector<Byte> answer;
  return sendSynchronousCommandWithoutRetry(request, answer, kPingPosition, false);
}

bool Device::sendSynchronousCommand(const std::vector<Byte>& command, std::vector<Byte>& response,
                                    int use_cache, const std::vector<unsigned>& compare_positions) {
  if (log_wanted(device_log(), kLogDebug)) {
    DEVIO_LOG(device_log(), kLogDebug, "sendSynchronousCommand enter, dev=%s",
              hwdev_->path().c_str());
    if (command.size() >= 4) {
      DEVIO_LOG(device_log(), kLogDebug,
                "sendSynchronousCommand cmd starts with %02x %02x %02x %02x", command[0],
                command[1], command[2], command[3]);
    }
  }
  // Only commands whose byte 2 is below 0x80, with use_cache exactly 1, use the cache, both for
  // lookup and for storing the answer.
  const bool cacheable = use_cache == 1 && command.size() > 2 && command[2] < 0x80;
  if (cacheable) {
    if (cache_lookup(command, response)) {
      DEVIO_LOG(device_log(), kLogDebug,
                "sendSynchronousCommand exit (true, returning cached data)");
      clear_error();
      return true;
    }
    DEVIO_LOG(device_log(), kLogDebug, "requested command not in cache:");
  }

  const DeviceTimings t = timings();
  std::vector<Byte> sent;
  // The loop makes retries + 1 attempts, and every continue after a failed or interrupted ping
  // uses up one of them.
  for (int i = 0; i <= t.retries; ++i) {
    if (need_ping_.exchange(false)) {
      DEVIO_LOG(device_log(), kLogDebug, "need a ping");
      if (!has_features()) {
        DEVIO_LOG(device_log(), kLogDebug, "not sending ping because device not feature based");
      } else {
        // The first attempt's ping gets no pause; later ones back off exponentially. With base 5
        // ms, spread 10 and i = 3, the pause is 40 ms plus 0 to 9 ms. The shift stops growing at i
        // = 20.
        if (i > 0) {
          DEVIO_LOG(device_log(), kLogDebug, "delaying before ping");
          const int spread = t.ping_pause_spread_ms > 0
                                 ? static_cast<int>(random(0, t.ping_pause_spread_ms - 1))
                                 : 0;
          pause_ms(spread + (t.ping_pause_base_ms << (i < 20 ? i : 20)));
        }
        DEVIO_LOG(device_log(), kLogDebug, "sending ping");
        if (!ping(command)) {
          const ErrorCode e = error_record().err;
          if (is_soft_ping_error(e)) {
            DEVIO_LOG(device_log(), kLogInfo,
                      "on ping soft error errcode=%d, will ping and retry %d more times",
                      static_cast<int>(e), t.retries - i);
            need_ping_.store(true);
            continue;
          }
          DEVIO_LOG(device_log(), kLogWarning,
                    "Device::sendSynchronousCommand exit (false, ping hard error %d)",
                    static_cast<int>(e));
          return false;
        }
        DEVIO_LOG(device_log(), kLogDebug, "ping successful");
        // The classifier may have asked for another ping meanwhile, having seen our id used
        // elsewhere. The command is then not sent with the stale id.
        if (need_ping_.load()) continue;
      }
    }
    if (fwcheck_before_send_.load() && !do_fwcheck()) {
      DEVIO_LOG(device_log(), kLogWarning, "before sending command the fw check failed, err=%d",
                static_cast<int>(error_record().err));
      return false;
    }
    sent = command;
    // The id goes into byte 3 only for feature-based devices, and the cache entry is stored from
    // this stamped copy.
    if (has_features()) set_swid_nibble(sent, swid());
    if (sendSynchronousCommandWithoutRetry(sent, response, compare_positions, true)) {
      DEVIO_LOG(device_log(), kLogDebug, "sendSynchronousCommand exit (true, success)");
      if (cacheable) cache_store(sent, response);
      return true;
    }
    const ErrorCode e = error_record().err;
    if (!is_soft_command_error(e)) {
      DEVIO_LOG(device_log(), kLogWarning, "synchronous command hard error errcode=%d",
                static_cast<int>(e));
      return false;
    }
    DEVIO_LOG(device_log(), kLogInfo,
              "synchronous command soft error errcode=%d, will ping and retry %d more times",
              static_cast<int>(e), t.retries - i);
    need_ping_.store(true);
    // A command that got no answer turns on the firmware check for the following attempts.
    if (e == NoResponse) fwcheck_before_send_.store(true);
  }
  // Reached only when every attempt ended in a soft error or an interrupted ping.
  set_error(NoResponse);
  DEVIO_LOG(device_log(), kLogWarning, "sendSynchronousCommand exit (false, NoResponse)");
  return false;
}

bool Device::sendSynchronousCommandWithoutRetry(const std::vector<Byte>& command,
                                                std::vector<Byte>& response,
                                                const std::vector<unsigned>& positions,
                                                bool is_command) {
  // Subscribe before taking the read lock: the transport calls the classifier, which
  // takes that lock, while holding its own subscriber lock.
  (void)start();
  (void)ensure_read_subscription();
  // Held for the whole exchange, wait included, and only when a named mutex exists, so exchanges
  // from other processes sharing it do not interleave.
  std::optional<NamedMutexLock> device_lock;
  if (named_mutex_) device_lock.emplace(*named_mutex_);
  // One exchange at a time in this process too (the read thread never takes this lock).
  std::lock_guard one_at_a_time(exchange_mutex_);
  return exchange(command, response, positions, is_command);
}

// The read lock guards the exchange's fields, never a call into the transport: opening the
// transport may find its handle invalid, close it and join its read thread, and that thread
// may be waiting for the read lock to classify a report. So the command goes out (and the
// connection is checked) with the lock released; an answer that arrives before the wait
// begins completes the exchange all the same, since the fields are set before the send.
bool Device::exchange(const std::vector<Byte>& command, std::vector<Byte>& response,
                      const std::vector<unsigned>& positions, bool is_command) {
  std::unique_lock lock(read_mutex_);
  // While a switch is pending, exchanges fail fast with SoftwareIdConflict. That is a soft error,
  // so the retry loop pings and switch_swid_if_requested picks a new id.
  if (swid_switch_requested_.load() && has_features()) {
    return fail_exchange(SoftwareIdConflict, swid());
  }
  if (is_command) hwdev_->before_synchronous_command();
  // classify compares arriving reports with these fields. Resetting response_ and readCompleted_
  // here keeps an earlier answer from completing this exchange.
  current_command_ = command;
  current_positions_ = positions;
  readCompleted_ = false;
  brb_initiated_ = false;
  response_.clear();

  // Ends the exchange's hold on the current command; with the read lock held.
  auto finish = [&] {
    // Keeping the finished command lets classify recognise a late answer to it while brb is
    // enabled.
    if (brb_enabled_.load()) {
      previous_command_ = current_command_;
      previous_positions_ = current_positions_;
    }
    current_command_.clear();
  };

  lock.unlock();
  if (!sendCommand(command, true)) {
    DEVIO_LOG(device_log(), kLogError,
              "Device::sendSynchronousCommandWithoutRetry() - sendCommand failed!");
    bool gone;
    {
      ErrorRecordGuard keep;
      // If the transport cannot confirm its connection, the failure becomes NotConnected;
      // otherwise the error left by the failed send stands.
      gone = !hwdev_->verify_connection_following_timeout();
    }
    if (gone) {
      DEVIO_LOG(device_log(), kLogError,
                "Device::sendSynchronousCommandWithoutRetry() - not connected after timeout!");
      set_error(NotConnected);
      report_write_outcome(NotConnected);
    }
    lock.lock();
    // Marked complete so that a report arriving now is not taken as an answer to this failed
    // exchange.
    readCompleted_ = true;
    finish();
    DEVIO_LOG(device_log(), kLogWarning, "sendSynchronousCommandWithoutRetry returning error %d",
              static_cast<int>(error_record().err));
    return false;
  }

  if (brb_active_.load()) {
    DEVIO_LOG(device_log(), kLogInfo,
              "sendSynchronousCommandWithoutRetry brb workaround sending extra get protocol "
              "request to flush response");
    // The flush is a short report with the flush id and 0x10 | swid in byte 3, so swid 3 gives
    // 0x13. It is sent without blocking, and its result is ignored.
    std::vector<Byte> flush(kShortReportLength, 0);
    flush[0] = kFlushReportId;
    flush[3] = static_cast<Byte>(0x10 | swid());
    (void)sendCommand(flush, false);
  }

  lock.lock();
  const auto deadline =
      platform::clock().now() + std::chrono::milliseconds(timings().answer_timeout_ms);
  // The predicate makes an answer already classified during the send count at once; at the
  // deadline the wait returns false.
  const bool answered =
      platform::clock().waitUntil(lock, read_cv_, deadline, [&] { return readCompleted_; });
  finish();

  // classify completed the exchange with an answer to the previous command. This becomes
  // NoResponse, a soft error, so the retry loop pings and sends again.
  if (brb_initiated_) {
    brb_initiated_ = false;
    DEVIO_LOG(device_log(), kLogInfo,
              "Device::_initiated_brb_workaround, returning no response to trigger a quick "
              "retry");
    readCompleted_ = true;
    return fail_exchange(NoResponse);
  }
  if (abandoned_.load()) {
    DEVIO_LOG(device_log(), kLogWarning,
              "Device::sendSynchronousCommandWithoutRetry() - abandoned!");
    readCompleted_ = true;
    return fail_exchange(Abandoned);
  }
  if (answered) {
    response.swap(response_);
    response_.clear();
    // A report of four bytes or more whose byte 2 marks an error is an error report. Its code byte
    // is mapped through the Qrp10 or Qrp20 table and also passed on as sys.
    if (response.size() < 4 ||
        (response[2] != kQrp10ErrorSubId && response[2] != kQrp20ErrorIndex)) {
      clear_error();
      return true;
    }
    const Byte code = device_error_byte(response);
    const ErrorCode e =
        response[2] == kQrp10ErrorSubId ? qrp10_error_code(code) : qrp20_error_code(code);
    return fail_exchange(e, code);
  }
  // Marking the read complete before unlocking means a late answer finds no exchange waiting and
  // is not stored in response_.
  readCompleted_ = true;
  lock.unlock();
  DEVIO_LOG(device_log(), kLogWarning, "Device::sendSynchronousCommandWithoutRetry timeout");
  // A timeout with the connection still good is NoResponse, which the retry loop treats as soft; a
  // lost connection is NotConnected, which ends it.
  if (hwdev_->verify_connection_following_timeout()) {
    DEVIO_LOG(device_log(), kLogWarning,
              "Device::sendSynchronousCommandWithoutRetry() - no response!");
    return fail_exchange(NoResponse);
  }
  DEVIO_LOG(device_log(), kLogWarning,
            "Device::sendSynchronousCommandWithoutRetry() - not connected after timeout!");
  return fail_exchange(NotConnected);
}

void Device::abandon() {
  DEVIO_LOG(device_log(), kLogDebug, "Device::abandon enter");
  abandoned_.store(true);
  DEVIO_LOG(device_log(), kLogVerbose, "Device::abandon setting readCompleted_");
  {
    std::lock_guard lock(read_mutex_);
    // Set under the read lock so a waiting exchange's predicate sees it once notified.
    readCompleted_ = true;
  }
  read_cv_.notify_all();
  { std::lock_guard lock(pause_mutex_); }
  pause_cv_.notify_all();
  DEVIO_LOG(device_log(), kLogDebug, "Device::abandon exit");
}

// ---- Response cache ----

bool Device::cache_lookup(const std::vector<Byte>& command, std::vector<Byte>& response) {
  Key key = command;
  // Keys and values hold kCacheSwid in place of the id, so an answer learnt under one software id
  // serves later ones. The returned answer is restamped with the current id, as if just received.
  set_swid_nibble(key, kCacheSwid);
  {
    std::lock_guard lock(cache_mutex_);
    auto it = response_cache_.find(key);
    if (it == response_cache_.end()) return false;
    // A cache loaded from a file may hold anything: only a whole report is an answer.
    if (it->second.size() < kMinimumReadLength) return false;
    response = it->second;
  }
  set_swid_nibble(response, swid());
  return true;
}

void Device::cache_store(const std::vector<Byte>& command, const std::vector<Byte>& answer) {
  const unsigned id = swid();
  // A command or answer carrying another id, such as an answer arriving after a switch, is not
  // stored; nor is a report shorter than kMinimumReadLength.
  if (swid_nibble(command) != id || swid_nibble(answer) != id) return;
  if (answer.size() < kMinimumReadLength) return;
  Key key = command;
  set_swid_nibble(key, kCacheSwid);
  std::vector<Byte> value = answer;
  set_swid_nibble(value, kCacheSwid);
  {
    std::lock_guard lock(cache_mutex_);
    response_cache_[std::move(key)] = std::move(value);
    cache_dirty_ = true;
  }
  // Each store kicks the write timer with cache_write_delay_ms; the file is written by the timer,
  // not here.
  if (cache_write_timer_) cache_write_timer_->kick(timings().cache_write_delay_ms);
}

size_t Device::response_cache_size() {
  std::lock_guard lock(cache_mutex_);
  return response_cache_.size();
}

bool Device::cache_dirty() {
  std::lock_guard lock(cache_mutex_);
  return cache_dirty_;
}

void Device::clear_cache_dirty() {
  std::lock_guard lock(cache_mutex_);
  cache_dirty_ = false;
}

ResponseCache Device::response_cache() {
  std::lock_guard lock(cache_mutex_);
  return response_cache_;
}

void Device::set_response_cache(ResponseCache cache) {
  std::lock_guard lock(cache_mutex_);
  response_cache_ = std::move(cache);
}

// ---- Incoming reports (transport read thread) ----

void Device::mark_report_time() {
  // Stores the clock's tick count since its epoch.
  last_report_time_ns_.store(platform::clock().now().time_since_epoch().count());
}

bool Device::has_features() {
  std::lock_guard lock(features_mutex_);
  return !features_.empty();
}

std::shared_ptr<Feature> Device::feature_at(Byte index) {
  std::lock_guard lock(features_mutex_);
  auto it = features_.find(index);
  return it == features_.end() ? nullptr : it->second;
}

void Device::onRead(std::vector<Byte> report, bool remap_index, unsigned error, unsigned length) {
  mark_report_time();
  // classify may rewrite byte 1 of its copy, while subscribers get the report as it arrived, with
  // its type. Reports are classified even when inactive, so a pending exchange still completes.
  std::vector<Byte> copy = report;
  const ReportType type = classify(copy, remap_index);
  if (active_.load()) {
    Producer<IDevice::Report>::produce(
        [report = std::move(report), error, length, type](IDevice::Report* s) {
          s->onReport(report, error, length, type);
        },
        "Device::Report::onReport");
  }
}

IDevice::ReportType Device::classify(std::vector<Byte>& report, bool remap_index) {
  if (report.size() < kMinimumReadLength) {
    DEVIO_LOG(device_log(), kLogWarning, "Not processing short read report of %d bytes",
              static_cast<int>(report.size()));
    return NotProcessed;
  }
  // With remap_index, every report is treated as coming from the direct device index.
  if (remap_index) report[1] = kDirectDeviceIndex;
  if (is_receiver_notification_sub_id(report[2])) {
    DEVIO_LOG(device_log(), kLogVerbose, "Report is a Qorp 1.0 notification");
    return Notification;
  }
  if (report[1] != 0xFF && report[1] != 0x00) return NotProcessed;

  const Byte index = report[2];
  // Byte 3 splits into function (high nibble) and software id (low nibble), so 0x1A is function 1
  // from id 0xA.
  const unsigned id = report[3] & 0x0F;
  const unsigned function = report[3] >> 4;
  const bool feature_based = has_features();
  if (feature_based) {
    auto feature = feature_at(index);
    // Id 0 on a known feature index is a device event, not an answer.
    if (feature && id == 0) {
      DEVIO_LOG(device_log(), kLogVerbose, "Report is a Qorp 2.0 notification");
      if (active_.load()) feature->onFeatureReport(static_cast<int>(function), payload_of(report));
      return Notification;
    }
  } else if (index >= 0x01 && index <= 0x7F) {
    DEVIO_LOG(device_log(), kLogVerbose,
              "Report is a Qorp 1.0 notification or a Qorp 2.0 response/event for an unknown "
              "feature");
    return NotProcessed;
  }

  {
    std::unique_lock lock(read_mutex_);
    bool complete = false;
    // Checked in this order: no exchange waiting, no command set, an error report for the command,
    // a full match on the compared positions, and finally an answer to the previous command.
    if (readCompleted_) {
      DEVIO_LOG(device_log(), kLogVerbose, "No command in progress");
    } else if (current_command_.empty()) {
      DEVIO_LOG(device_log(), kLogVerbose, "Command in progress, size is %d", 0);
    } else if (error_answers_command(report, current_command_)) {
      DEVIO_LOG(device_log(), kLogVerbose, "Report is a Qorp error response");
      complete = true;
    } else if (response_matches_command(report, current_command_, current_positions_)) {
      DEVIO_LOG(device_log(), kLogVerbose, "Report is a Qorp command response");
      hwdev_->on_response_matched(hwdev_->response_token());
      complete = true;
    } else {
      if (response_matches_command(report, current_command_)) {
        DEVIO_LOG(device_log(), kLogVerbose,
                  "Response with mismatched payload does not complete our pending command. "
                  "Continuing decoding...");
      } else {
        DEVIO_LOG(device_log(), kLogVerbose,
                  "Response with mismatched header does not complete our pending command. "
                  "Continuing decoding... (!)");
      }
      // The workaround turns on at most once: when enabled, not yet active, and the report matches
      // the previous command on its compared positions. From then on every exchange sends a flush
      // report after its command.
      if (brb_enabled_.load() && !brb_active_.load() && !previous_command_.empty() &&
          response_matches_command(report, previous_command_, previous_positions_)) {
        DEVIO_LOG(device_log(), kLogInfo,
                  "Response matches previous command. Activating brb workaround.");
        brb_active_.store(true);
        brb_initiated_ = true;
        complete = true;
      }
    }
    if (complete) {
      // Stored under the read lock before notifying, so the woken exchange finds response_ ready.
      response_ = report;
      readCompleted_ = true;
      lock.unlock();
      read_cv_.notify_all();
      return CommandResponse;
    }
  }

  if (!feature_based) {
    DEVIO_LOG(device_log(), kLogVerbose,
              "Report is an unexpected Qorp 1.0 command response, ignoring");
    return OtherSoftware;
  }
  // A protocol check answer from another program: index 0, function 1 and byte 6 zero. Its id is
  // not stamped.
  if (index == 0 && function == 1 && report[6] == 0) {
    DEVIO_LOG(device_log(), kLogVerbose,
              "Report is a protocol check response from other SW using swid 0x%x, ignoring", id);
    return OtherSoftware;
  }
  DEVIO_LOG(device_log(), kLogVerbose, "Report is a feature response from other SW using swid 0x%x",
            id);
  // Our own id in an answer we were not waiting for means another program is using it. A switch
  // and a ping are requested for the next send.
  if (id == swid()) {
    DEVIO_LOG(device_log(), kLogInfo,
              "Report is an unexpected command response with our swid 0x%x, so we will switch "
              "our swid",
              id);
    swid_switch_requested_.store(true);
    need_ping_.store(true);
  }
  {
    std::lock_guard lock(swid_mutex_);
    // Each id seen gets a new, increasing stamp, which switch_swid_if_requested uses to pick the
    // least recently seen id.
    swid_stamps_[id] = ++swid_stamp_counter_;
  }
  auto feature = feature_at(index);
  if (!feature) {
    if (id != 0) {
      DEVIO_LOG(device_log(), kLogVerbose,
                "Report is a response to an unknown feature index %02x from other SW using swid "
                "0x%x, ignoring",
                index, id);
    } else {
      DEVIO_LOG(device_log(), kLogVerbose,
                "Report is a notif from an unknown feature at index %02x, ignoring", index);
    }
  } else if (active_.load()) {
    // Known features hear of other programs' answers only while the device is active.
    feature->onUnexpectedResponse(function, id, payload_of(report));
  }
  return OtherSoftware;
}

}  // namespace devio
