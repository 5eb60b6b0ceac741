// Feature 0x8100: the profile memory of a gaming device, in numbered sectors of
// non-volatile memory; whether the device runs from it (on-board mode) or under the host;
// which profile and which resolution step are active. The memory's contents are the
// device's business: the feature moves bytes, it does not read them.
#pragma once

#include <cstdint>
#include <vector>

#include "devio/byte.h"

namespace devio {

// A profile number.
enum class ProfileId : uint16_t {};

class IFeature8100OnboardProfiles {
 public:
  static constexpr int kId = 0x8100;
  // Bytes one ReadData answer brings and one WriteData command carries.
  static constexpr size_t kDataChunk = 16;

  // The first ten bytes of the information answer, decoded as the device lays them out.
  struct OnboardProfilesInfo {
    int memoryModel = 0;
    int profileFormat = 0;
    int macroFormat = 0;
    int profileCount = 0;
    int profileCountOem = 0;
    int buttonCount = 0;
    int sectorCount = 0;
    uint16_t sectorSize = 0;
    bool flagLowPair = false;   // bits 0-1 of byte 9 hold 2
    bool flagHighPair = false;  // bits 2-3 of byte 9 hold 2
  };

  class Report {
   public:
    virtual void onProfileActivated(ProfileId /*profile*/) {}
    virtual void onActiveProfileResolutionChanged(int /*index*/) {}
    virtual ~Report() = default;
  };

  virtual ~IFeature8100OnboardProfiles() = default;

  virtual bool GetOnboardProfilesInfo(OnboardProfilesInfo* info) = 0;
  // true: the device runs from its profile memory; false: under host control.
  virtual bool SetOnboardMode(bool onboard) = 0;
  virtual bool IsOnboardMode(bool* onboard) = 0;
  virtual bool SetActiveProfile(ProfileId profile) = 0;
  virtual bool GetActiveProfile(ProfileId* profile) = 0;
  // Every result byte of the answer (at least kDataChunk).
  virtual bool ReadData(uint16_t sector, uint16_t address, std::vector<Byte>* bytes) = 0;
  virtual bool BeginWrite(uint16_t sector, uint16_t address, uint16_t length) = 0;
  // 1 to kDataChunk bytes, padded with zeros; `value` gets the device's 16-bit answer.
  virtual bool WriteData(const std::vector<Byte>& bytes, uint16_t* value) = 0;
  virtual bool EndWrite() = 0;
  virtual bool ExecuteMacro(uint16_t first, uint16_t second) = 0;
  virtual bool ExecuteMacro(uint16_t value, std::vector<Byte>* bytes) = 0;
  virtual bool GetActiveProfileResolution(int* index) = 0;
  virtual bool SetActiveProfileResolution(Byte index) = 0;
};

}  // namespace devio
