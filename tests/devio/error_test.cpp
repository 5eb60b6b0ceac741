/*
 * Tests the per-thread error record that set_error fills and error_record reads, the guard that
 * saves and restores it, the exception that copies its fields into it, and the defaults and range
 * of the boolean config items. Tests that depend on a starting state call clear_error first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "devio/config_items.h"
#include "devio/devio_exception.h"
#include "devio/error_record.h"

namespace devio {
namespace {

TEST(ErrorRecordTest, EachThreadHasItsOwn) {
  set_error(NoResponse, "main", 7);
  ErrorRecord seen_in_thread;
  std::thread other([&] {
    // Read before this thread sets anything, so it shows a fresh thread's record: NoError, despite
    // the main thread's NoResponse.
    seen_in_thread = error_record();
    set_error(WriteError, "other", 31);
  });
  other.join();
  EXPECT_EQ(seen_in_thread.err, NoError);
  EXPECT_EQ(error_record().err, NoResponse);
  EXPECT_EQ(error_record().sys, 7u);
  EXPECT_STREQ(error_record().str, "main");
}

TEST(ErrorRecordTest, GuardRestoresAfterNestedCall) {
  set_error(NoResponse, "outer", 1);
  {
    // The inner set_error is undone when the guard's scope ends, so the checks below see the outer
    // record.
    ErrorRecordGuard guard;
    set_error(NotConnected, "inner", 2);
  }
  EXPECT_EQ(error_record().err, NoResponse);
  EXPECT_STREQ(error_record().str, "outer");
  clear_error();
  EXPECT_EQ(error_record().err, NoError);
  // Clearing resets the text to a null pointer as well as the code.
  EXPECT_EQ(error_record().str, nullptr);
}

TEST(ErrorRecordTest, ExceptionCarriesItsFieldsIntoTheRecord) {
  clear_error();
  try {
    throw DevioException(PlatformCallFailed, "SetupDiGetClassDevs", 5);
  } catch (const DevioException& e) {
    EXPECT_STREQ(e.what(), "SetupDiGetClassDevs");
    // store copies the exception's code and system value into the calling thread's record; without
    // it the checks below would still see NoError.
    e.store();
  }
  EXPECT_EQ(error_record().err, PlatformCallFailed);
  EXPECT_EQ(error_record().sys, 5u);
  EXPECT_EQ(error_code_name(PingMismatch), std::string("PingMismatch"));
}

TEST(ConfigItems, DefaultsAndRange) {
  for (unsigned item = 0; item < config::kCount; ++item) {
    bool value = false;
    ASSERT_TRUE(config_item_default(item, &value));
    // Only ble_monitor and brb_workaround default to true; the streamed item number names any
    // failing item.
    EXPECT_EQ(value, item == config::ble_monitor || item == config::brb_workaround) << item;
  }
  clear_error();
  bool value = false;
  // Item 8 is rejected: the call returns false and records InvalidConfigItem.
  EXPECT_FALSE(config_item_default(8, &value));
  EXPECT_EQ(error_record().err, InvalidConfigItem);
}

}  // namespace
}  // namespace devio
