// Feature 0x0007: a name the user chose, kept in the device beside the default name it
// has from the factory. Names are UTF-8 byte strings and travel in pieces of 15 bytes, each
// addressed by the character index it starts at.
#pragma once

#include <string>
#include <vector>

#include "devio/byte.h"
#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature0007DeviceFriendlyName : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x0007;
  using Op = catalogue::Ops0007;
  static constexpr int kPieceLength = 15;

  ~IFeature0007DeviceFriendlyName() override = default;
  // Lengths in bytes: the name's, the longest the device accepts, the default name's.
  virtual bool GetFriendlyNameLen(int* nameLen, int* nameMaxLen, int* defaultNameLen) = 0;
  // The whole name, read piece by piece; cut to the length the device reports.
  virtual bool ReadFriendlyName(std::string* text) = 0;
  // The 15 bytes from `charIndex` on.
  virtual bool GetFriendlyName(int charIndex, std::vector<Byte>* piece) = 0;
  virtual bool ReadDefaultFriendlyName(std::string* text) = 0;
  virtual bool GetDefaultFriendlyName(int charIndex, std::vector<Byte>* piece) = 0;
  // Writes the name piece by piece, cut to the device's maximum without splitting a UTF-8
  // character. An empty name sends nothing.
  virtual bool SetFriendlyName(const std::string& text) = 0;
  // One piece (at most 15 bytes, sent padded with zeros) at `charIndex`.
  virtual bool SetFriendlyName(int charIndex, const std::vector<Byte>& piece) = 0;
  // Back to the default name.
  virtual bool ResetFriendlyName() = 0;
};

}  // namespace devio
