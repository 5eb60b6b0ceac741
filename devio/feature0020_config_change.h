/*
 * Declares the configuration cookie feature, which also produces ConfigReport events for
 * unrequested cookie writes.
 */
#pragma once

#include "devio/feature.h"
#include "devio/ifeature0020_config_change.h"

namespace devio {

class Feature0020ConfigChange : public Feature,
                                public IFeature0020ConfigChange,
                                public Producer<IFeature0020ConfigChange::ConfigReport> {
 public:
  Feature0020ConfigChange(Byte index, std::weak_ptr<IDevice> device);

  bool GetCookie(uint16_t* cookie) override;
  bool SetCookie(uint16_t cookie) override;

  void handle_unexpected_response(unsigned function, unsigned swid,
                                  const std::vector<Byte>& payload) override;
};

}  // namespace devio
