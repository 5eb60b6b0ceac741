// The catalogue as data: what the table holds, how values are laid out and read back.
#include <gtest/gtest.h>

#include "devio/feature_registry.h"
#include "devio/features/catalogue.h"

namespace {

TEST(CatalogueTable, Placeholder) {
  EXPECT_EQ(devio::catalogue::features().size(), 50u);
}

}  // namespace
