// A feature driven by its catalogue entry: each operation sends its function with the
// parameters its layout makes of the arguments, checks that the answer carries the bytes
// the operation reads, and decodes them; notifications and other programs' answers become
// events. Shared settings claim the device's configuration first and, when the device is
// away, are kept and sent at its next connection.
//
// The classes made from the table are this class under their own names; the hand-written
// ones derive from it and add their own checks and meanings through the hooks below.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "devio/feature.h"
#include "devio/features/icatalogue_feature.h"
#include "devio/log.h"
#include "devio/producer.h"

namespace devio {

class CatalogueFeature : public Feature,
                         public virtual ICatalogueFeature,
                         public Producer<ICatalogueFeature::Event> {
 public:
  CatalogueFeature(int id, Byte index, std::weak_ptr<IDevice> device);
  ~CatalogueFeature() override;

  const catalogue::FeatureSpec& spec() const override { return *spec_; }
  bool Call(int op, const catalogue::Args& args, catalogue::Answer* answer) override;

  bool write_pending_changes(bool device_configured) override;
  void handle_notification(int function, const std::vector<Byte>& payload) override;
  void handle_unexpected_response(unsigned function, unsigned swid,
                                  const std::vector<Byte>& payload) override;

  // Settings kept for this device by an earlier run of the library: they become this
  // object's pending changes, sent at the device's next connection. Called by the factory
  // once the object is shared.
  void restore_pending_changes();
  // Settings waiting for the device, in the order they were made.
  std::vector<catalogue::Args> pending_changes() const;

 protected:
  // Checks of the class's own before anything is sent, which may also complete the
  // arguments; false fails the call with the error set.
  virtual bool admit(int op, catalogue::Args& args);
  // The class's meaning of a decoded answer; false fails the call with the error set.
  virtual bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer);
  // The operations the table leaves to the class (Composite::Typed).
  virtual bool composite(int op, const catalogue::Args& args, catalogue::Answer* answer);
  // Raises the class's typed event for a decoded notification or foreign answer.
  virtual void raise(const catalogue::EventSpec& event, unsigned swid,
                     const catalogue::Answer& values);

  // Sends one operation of the table without the class's own checks (for the class itself,
  // when it has made them already).
  bool send_unchecked(int op, const catalogue::Args& args, catalogue::Answer* answer);
  template <class T>
  static void put(T* out, int64_t value) {
    if (out != nullptr) *out = static_cast<T>(value);
  }

  const catalogue::OpSpec& op(int index) const { return spec_->ops[index]; }
  const LogContext& log() const { return *spec_->log; }
  // "<class>::<operation><ending>" at level 3, the family's failure trace.
  void trace(const catalogue::OpSpec& op, const char* ending) const;

 private:
  bool run(const catalogue::OpSpec& op, int index, const catalogue::Args& args,
           catalogue::Answer* out);
  bool send_step(const catalogue::OpSpec& op, const catalogue::Args& args,
                 catalogue::Answer* answer);
  bool set_shared(const catalogue::OpSpec& op, const catalogue::Args& args,
                  catalogue::Answer* answer);
  bool run_composite(const catalogue::OpSpec& op, const catalogue::Args& args,
                     catalogue::Answer* answer);
  void raise_event(const catalogue::EventSpec& event, unsigned swid,
                   const std::vector<Byte>& payload);
  // The operation whose setting is kept while the device is away, or nullptr.
  const catalogue::OpSpec* pending_op() const;
  void store_pending();

  const catalogue::FeatureSpec* spec_;
  mutable std::mutex pending_mutex_;
  std::vector<catalogue::Args> pending_;
  // Held while the kept list is written, so that an older list never replaces a newer one.
  std::mutex store_mutex_;
  std::string identity_;  // the device's, under which kept settings are stored; store_mutex_
};

// Registers the class F made for the catalogue entry of `id`.
void register_catalogue_factory(
    int id, std::shared_ptr<CatalogueFeature> (*make)(Byte index, std::weak_ptr<IDevice> device));

template <class F>
void register_catalogue_class(int id) {
  register_catalogue_factory(id, [](Byte index, std::weak_ptr<IDevice> device) {
    return std::static_pointer_cast<CatalogueFeature>(
        std::make_shared<F>(index, std::move(device)));
  });
}

}  // namespace devio
