/*
 * Declares the friendly-name feature: CatalogueFeature carries its calls and
 * IFeature0007DeviceFriendlyName defines its public operations. The whole-name reads and writes
 * rest on the private piece helpers, which composite() uses to build them.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature0007_device_friendly_name.h"

namespace devio {

class Feature0007DeviceFriendlyName : public CatalogueFeature,
                                      public IFeature0007DeviceFriendlyName {
 public:
  Feature0007DeviceFriendlyName(Byte index, std::weak_ptr<IDevice> device);

  bool GetFriendlyNameLen(int* nameLen, int* nameMaxLen, int* defaultNameLen) override;
  bool ReadFriendlyName(std::string* text) override;
  bool GetFriendlyName(int charIndex, std::vector<Byte>* piece) override;
  bool ReadDefaultFriendlyName(std::string* text) override;
  bool GetDefaultFriendlyName(int charIndex, std::vector<Byte>* piece) override;
  bool SetFriendlyName(const std::string& text) override;
  bool SetFriendlyName(int charIndex, const std::vector<Byte>& piece) override;
  bool ResetFriendlyName() override;

  // The length in bytes that a name may be written with: at most `maxLen`, shortened so that
  // the last UTF-8 character is whole.
  static size_t cut_length(const std::string& text, size_t maxLen);

 protected:
  // interpret() only logs answers, while composite() builds the whole-name operations out of piece
  // calls.
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
  bool composite(int op, const catalogue::Args& args, catalogue::Answer* answer) override;

 private:
  bool GetPiece(int op, int charIndex, std::vector<Byte>* piece);
  bool ReadWhole(int pieceOp, bool defaultName, std::vector<Byte>& text);
  bool WriteWhole(const std::vector<Byte>& text);
};

}  // namespace devio
