// The base of every feature object: framing of commands and answers, notification entry
// points, and the configuration hooks through which a feature claims the device's
// configuration before it changes a setting.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "devio/error_record.h"
#include "devio/idevice.h"
#include "devio/ifeature.h"
#include "devio/producer.h"

namespace devio {

class Feature : public IFeature,
                public Producer<IFeature::FeatureReport>,
                public std::enable_shared_from_this<Feature> {
 public:
  Feature(int id, Byte index, std::weak_ptr<IDevice> device);
  ~Feature() override;

  int id() override { return id_; }
  bool sendFeatureCommandWithoutResponse(int function, const Params& params) override;
  bool sendFeatureCommand(int function, const Params& params, std::vector<Byte>& result,
                          int use_cache) override;
  bool sendFeatureCommand(int function, const Params& params, std::vector<Byte>& result,
                          int use_cache, std::vector<unsigned> compare_positions) override;
  bool configured() override { return configured_.load(); }
  bool pending_registered() override { return pending_registered_.load(); }
  std::shared_ptr<IDevice> device() override { return device_.lock(); }
  bool obsolete() override { return obsolete_.load(); }
  bool hidden() override { return hidden_.load(); }
  bool engineering() override { return engineering_.load(); }
  Byte index() override { return index_; }
  int version() override { return version_.load(); }
  std::shared_ptr<Feature> self() override { return shared_from_this(); }

  // One command whose answer must carry a result of at least `min_length` bytes: the
  // pattern of nearly every feature function. Built by chaining:
  // Query(0).need(2).cached(1).
  struct Query {
    explicit Query(int fn) : function(fn) {}
    Query& with(Params p) {
      params = std::move(p);
      return *this;
    }
    Query& need(size_t n) {
      min_length = n;
      return *this;
    }
    Query& cached(int use) {
      use_cache = use;
      return *this;
    }
    // Payload positions the answer must echo.
    Query& compare(std::vector<unsigned> positions) {
      compare_positions = std::move(positions);
      return *this;
    }
    // The error a failed exchange reports instead of the device's own.
    Query& failing_with(ErrorCode err) {
      send_error = err;
      return *this;
    }

    int function;
    Params params;
    size_t min_length = 0;
    int use_cache = 0;
    std::vector<unsigned> compare_positions;
    ErrorCode send_error = NoError;  // NoError: keep the device's error
  };
  // Sends the query and waits for its answer; `result` receives the result bytes. False when
  // the exchange failed, or with CommandResponseTooShort when the result is shorter than
  // `min_length`.
  bool sendFeatureQuery(const Query& query, std::vector<Byte>& result);

  // Called by the device at connect time when this feature registered a pending change;
  // `arg` tells whether the device was configured by us before.
  virtual bool write_pending_changes(bool arg);
  virtual void handle_notification(int function, const std::vector<Byte>& payload);
  virtual void handle_unexpected_response(unsigned function, unsigned swid,
                                          const std::vector<Byte>& payload);

  // Entry points of the device's classifier (read thread): produce FeatureReport, then run
  // the hook.
  void onFeatureReport(int function, const std::vector<Byte>& payload);
  void onUnexpectedResponse(unsigned function, unsigned swid, const std::vector<Byte>& payload);

  // Claims the device's configuration before the first change of a setting.
  bool set_configured();
  // Asks the device to let this feature write its changes at the next connect.
  bool register_pending_change();

  // ---- Kept by the device ----
  void set_type_flags(bool obsolete, bool hidden, bool engineering, int version);
  void clear_configured() { configured_.store(false); }
  void clear_pending_registered() { pending_registered_.store(false); }
  void set_writing_pending(bool on) { writing_pending_.store(on); }

 private:
  // Frames the command for this feature with the device's current software id.
  std::vector<Byte> frame(IDevice& device, int function, const Params& params) const;
  bool exchange(int function, const Params& params, std::vector<Byte>& result, int use_cache,
                const std::vector<unsigned>& positions);

  const int id_;
  const Byte index_;
  const std::weak_ptr<IDevice> device_;
  // Refreshed by the device when it reloads its features, read by the application.
  std::atomic<bool> obsolete_{false};
  std::atomic<bool> hidden_{false};
  std::atomic<bool> engineering_{false};
  std::atomic<int> version_{0};
  std::atomic<bool> configured_{false};
  std::atomic<bool> pending_registered_{false};
  std::atomic<bool> writing_pending_{false};
};

// The feature with that id cast to its interface; GeneralFailure "cannot cast feature to
// proper type" when the object is of another kind.
template <class I>
std::shared_ptr<I> feature_as(IDevice& device, int id) {
  std::shared_ptr<Feature> feature = device.feature_by_id(id);
  if (!feature) return nullptr;
  auto typed = std::dynamic_pointer_cast<I>(feature);
  if (!typed) set_error(GeneralFailure, "cannot cast feature to proper type");
  return typed;
}

}  // namespace devio
