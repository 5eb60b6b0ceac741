// The catalogue features whose behaviour is all in the table: for each, its interface
// (IFeatureXXXXName, with its operation numbers as Op::Name) and its class
// (FeatureXXXXName), made from catalogue.def. The features with behaviour of their own have
// hand-written classes in their own files.
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/catalogue_ops.h"

namespace devio {

// clang-format off
#define CATALOGUE_FEATURE(ID, CLASS, INTERFACE, FLAGS)                                  \
  class INTERFACE : public virtual ICatalogueFeature {                                  \
   public:                                                                              \
    static constexpr int kId = 0x##ID;                                                  \
    using Op = catalogue::Ops##ID;                                                      \
  };                                                                                    \
  class CLASS final : public CatalogueFeature, public INTERFACE {                       \
   public:                                                                              \
    CLASS(Byte index, std::weak_ptr<IDevice> device)                                    \
        : CatalogueFeature(kId, index, std::move(device)) {}                            \
  };
#define CATALOGUE_TYPED(ID, CLASS, INTERFACE, FLAGS)
#define CATALOGUE_OP(NAME, FUNCTION, FLAGS, PARAMS, ANSWER, NEED)
#define CATALOGUE_OP_AS(NAME, TRACE, FUNCTION, FLAGS, PARAMS, ANSWER, NEED)
#define CATALOGUE_COMPOSITE(NAME, KIND, OP_A, FIELD, OP_B)
#define CATALOGUE_EVENT(TYPE, HANDLER, SOURCE, FUNCTION, FLAGS, NEED, PAYLOAD)
#define CATALOGUE_END()
// clang-format on
#include "devio/features/catalogue.def"
#undef CATALOGUE_FEATURE
#undef CATALOGUE_TYPED
#undef CATALOGUE_OP
#undef CATALOGUE_OP_AS
#undef CATALOGUE_COMPOSITE
#undef CATALOGUE_EVENT
#undef CATALOGUE_END

}  // namespace devio
