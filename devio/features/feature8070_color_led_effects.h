#pragma once

#include <mutex>

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature8070_color_led_effects.h"

namespace devio {

class Feature8070ColorLEDEffects : public CatalogueFeature,
                                   public IFeature8070ColorLEDEffects,
                                   public Producer<IFeature8070ColorLEDEffects::Report> {
 public:
  // Reads the zone table and the feature version from the device.
  Feature8070ColorLEDEffects(Byte index, std::weak_ptr<IDevice> device);

  // The feature version as the root feature reports it; asked again while it is unknown.
  int version() override;

  bool GetDeviceInformation(int* zoneCount, uint16_t* first, uint16_t* second) override;
  bool GetZoneInformation(int zone, ZoneRecord* record) override;
  bool QueryZone(int zone, Byte value, Byte* byte1, std::vector<Byte>* list) override;
  bool GetEffectInformation(int zone, int effect, EffectRecord* record) override;
  bool SetZoneEffect(int zone, int effect, const std::vector<Byte>& bytes) override;
  bool SetEffectByIdentifiers(uint16_t location, uint16_t effectId,
                              const std::vector<Byte>& bytes) override;
  bool FunctionsAvailable() override;
  bool GetNvConfig(uint16_t value, Byte* a, Byte* b, Byte* c) override;
  bool SetNvConfig(uint16_t value, Byte a, Byte b, Byte c) override;
  bool Query(Byte byte0, Byte byte1, std::array<uint16_t, 4>* values) override;
  bool GetFlags(bool* first, bool* second) override;
  bool SetFlags(bool first, bool second) override;
  bool ReadZone(int zone, Byte* byte0, std::vector<Byte>* list) override;
  bool ZoneCommand(int zone) override;
  bool Command(Byte value) override;
  bool GetZoneState(int zone, Byte* a, Byte* b, Byte* c) override;
  bool SetZone(int zone, uint16_t value) override;
  std::vector<ZoneRecord> zones() override;

  void handle_notification(int function, const std::vector<Byte>& payload) override;

 protected:
  bool admit(int op, catalogue::Args& args) override;
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
  bool composite(int op, const catalogue::Args& args, catalogue::Answer* answer) override;
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;

 private:
  static constexpr int kUnknownVersion = 255;

  // Reads the table unless it holds zones already; a failed read leaves it empty.
  bool ReadZoneTable();
  bool ReadFeatureVersion();
  // The zone check: the table is there and holds the zone.
  bool ZoneExists(int64_t zone);
  // From the remembered version only: safe on the read thread.
  bool Available() const;

  std::mutex zones_mutex_;  // held while the table is read
  std::vector<ZoneRecord> zones_;
  std::atomic<int> feature_version_{kUnknownVersion};
};

}  // namespace devio
