// Shared settings made while their device was away, kept in the current user's registry
// under "SOFTWARE\Kestova\devio\PendingChanges\<model>-<unit>" (one binary value per feature,
// "FeatureXXXX"), so that they still reach the device when the program that made them has
// ended before it came back.
#pragma once

#include <string>
#include <vector>

#include "devio/features/catalogue.h"
#include "devio/idevice.h"

namespace devio::kept_settings {

// "<model id>-<unit id>" in hexadecimal from the device's firmware information (its cached
// answer is enough); empty when that cannot be read. Leaves the thread's error record as it
// was.
std::string identity(IDevice& device);

// Replaces what is kept for the feature of that device; an empty list removes it. False when
// the registry could not be written.
bool store(const std::string& identity, int feature_id, const std::vector<catalogue::Args>& list);
// What is kept for the feature of that device; empty when nothing (or nothing readable) is.
std::vector<catalogue::Args> load(const std::string& identity, int feature_id);

// The value's bytes: a version byte (1), the entry count (two bytes), then per entry the count of
// its numbers, each number as 8 bytes (most significant first), the length of its bytes and the
// bytes. decode() refuses anything else.
std::vector<uint8_t> encode(const std::vector<catalogue::Args>& list);
bool decode(const std::vector<uint8_t>& value, std::vector<catalogue::Args>& list);

}  // namespace devio::kept_settings
