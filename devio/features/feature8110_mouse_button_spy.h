/*
 * Declares the concrete 0x8110 feature, which joins CatalogueFeature with the operations of
 * IFeature8110MouseButtonSpy and is a Producer of that interface's Report; each instance is built
 * from a feature index and a weak pointer to its device.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature8110_mouse_button_spy.h"

namespace devio {

class Feature8110MouseButtonSpy : public CatalogueFeature,
                                  public IFeature8110MouseButtonSpy,
                                  public Producer<IFeature8110MouseButtonSpy::Report> {
 public:
  Feature8110MouseButtonSpy(Byte index, std::weak_ptr<IDevice> device);

  bool Operation1(int* value) override;
  bool Operation2() override;
  bool Operation3() override;
  bool Operation4(std::vector<Byte>* bytes) override;
  bool Operation5(const std::vector<Byte>& bytes) override;

 protected:
  bool admit(int op, catalogue::Args& args) override;
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;
};

}  // namespace devio
