// The operation numbers of every catalogue feature, made from the table: for the feature
// with id 0xXXXX, catalogue::OpsXXXX::Name is the 0-based place of the operation Name in
// its interface, and kCount the number of operations. Each interface calls them Op.
#pragma once

namespace devio::catalogue {

// clang-format off
#define CATALOGUE_FEATURE(ID, CLASS, INTERFACE, FLAGS) \
  struct Ops##ID {                                     \
    enum : int {
#define CATALOGUE_TYPED(ID, CLASS, INTERFACE, FLAGS) CATALOGUE_FEATURE(ID, CLASS, INTERFACE, FLAGS)
#define CATALOGUE_OP(NAME, FUNCTION, FLAGS, PARAMS, ANSWER, NEED) NAME,
#define CATALOGUE_OP_AS(NAME, TRACE, FUNCTION, FLAGS, PARAMS, ANSWER, NEED) NAME,
#define CATALOGUE_COMPOSITE(NAME, KIND, OP_A, FIELD, OP_B) NAME,
#define CATALOGUE_EVENT(TYPE, HANDLER, SOURCE, FUNCTION, FLAGS, NEED, PAYLOAD)
#define CATALOGUE_END() kCount }; };
// clang-format on
#include "devio/features/catalogue.def"
#undef CATALOGUE_FEATURE
#undef CATALOGUE_TYPED
#undef CATALOGUE_OP
#undef CATALOGUE_OP_AS
#undef CATALOGUE_COMPOSITE
#undef CATALOGUE_EVENT
#undef CATALOGUE_END

}  // namespace devio::catalogue
