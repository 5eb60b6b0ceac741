#pragma once

#include <memory>

#include "devio/features/catalogue_features.h"
#include "devio/features/ifeature1f1f_firmware_property.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace devio {

// Follows the feature's notifications for as long as it lives; holds the feature.
class Feature1F1FFirmwareProperty : public IFeature1F1FFirmwareProperty,
                                    public Producer<IFeature1F1FFirmwareProperty::Notification> {
 public:
  static std::shared_ptr<Feature1F1FFirmwareProperty> create(
      std::shared_ptr<IFeature1F1FFirmwareProperties> feature, int property);

  int property() const override { return property_; }
  bool Read(std::vector<Byte>* value) override;
  bool Write(const std::vector<Byte>& value) override;

 private:
  Feature1F1FFirmwareProperty(std::shared_ptr<IFeature1F1FFirmwareProperties> feature,
                              int property);

  // The feature's notifications, passed on when they name this property.
  class Follower : public Subscriber<ICatalogueFeature::Event> {
   public:
    explicit Follower(Feature1F1FFirmwareProperty& owner) : owner_(owner) {}
    void onCatalogueEvent(const catalogue::EventSpec& event, unsigned swid,
                          const catalogue::Answer& values) override;

   private:
    Feature1F1FFirmwareProperty& owner_;
  };

  const std::shared_ptr<IFeature1F1FFirmwareProperties> feature_;
  const int property_;
  Follower follower_{*this};  // last: it stops following first
};

}  // namespace devio
