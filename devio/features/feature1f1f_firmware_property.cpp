/*
 * Wraps one numbered firmware property of a shared firmware-properties feature: Read and Write
 * send that number with Operation9 and Operation10, and a nested Follower listens to the feature's
 * events and re-emits onReport events for this property as onPropertyChanged notifications.
 */
#include "devio/features/feature1f1f_firmware_property.h"

namespace devio {

using Op = IFeature1F1FFirmwareProperties::Op;

std::shared_ptr<Feature1F1FFirmwareProperty> Feature1F1FFirmwareProperty::create(
    std::shared_ptr<IFeature1F1FFirmwareProperties> feature, int property) {
  if (!feature) return nullptr;
  // The constructor is private, so the object is built with new rather than make_shared; it
  // subscribes only once owned, and on failure it is released and null is returned.
  auto made = std::shared_ptr<Feature1F1FFirmwareProperty>(
      new Feature1F1FFirmwareProperty(std::move(feature), property));
  if (!made->follower_.subscribe(made->feature_, Delivery::Immediate,
                                 "Feature1F1FFirmwareProperty::Event::onCatalogueEvent")) {
    return nullptr;
  }
  return made;
}

Feature1F1FFirmwareProperty::Feature1F1FFirmwareProperty(
    std::shared_ptr<IFeature1F1FFirmwareProperties> feature, int property)
    : feature_(std::move(feature)), property_(property) {}

bool Feature1F1FFirmwareProperty::Read(std::vector<Byte>* value) {
  catalogue::Answer answer;
  if (!feature_->Call(Op::Operation9, catalogue::Args{{property_}, {}}, &answer)) return false;
  if (value) *value = std::move(answer.bytes);
  return true;
}

bool Feature1F1FFirmwareProperty::Write(const std::vector<Byte>& value) {
  return feature_->Call(Op::Operation10, catalogue::Args{{property_}, value}, nullptr);
}

void Feature1F1FFirmwareProperty::Follower::onCatalogueEvent(const catalogue::EventSpec& event,
                                                             unsigned,
                                                             const catalogue::Answer& values) {
  // Events with fewer than two numbers are ignored before any indexing; reports for other property
  // numbers are filtered out next.
  if (event.handler != "onReport" || values.numbers.size() < 2) return;
  const int property = static_cast<int>(values.numbers[0]);
  const int status = static_cast<int>(values.numbers[1]);
  if (property != owner_.property_) return;
  owner_.produce([=](Notification* s) { s->onPropertyChanged(property, status); },
                 "IFeature1F1FFirmwareProperty::Notification::onPropertyChanged");
}

}  // namespace devio
