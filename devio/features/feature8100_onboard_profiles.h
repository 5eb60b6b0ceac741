#pragma once

#include "devio/feature.h"
#include "devio/features/ifeature8100_onboard_profiles.h"

namespace devio {

class Feature8100OnboardProfiles : public Feature,
                                   public IFeature8100OnboardProfiles,
                                   public Producer<IFeature8100OnboardProfiles::Report> {
 public:
  Feature8100OnboardProfiles(Byte index, std::weak_ptr<IDevice> device);

  bool GetOnboardProfilesInfo(OnboardProfilesInfo* info) override;
  bool SetOnboardMode(bool onboard) override;
  bool IsOnboardMode(bool* onboard) override;
  bool SetActiveProfile(ProfileId profile) override;
  bool GetActiveProfile(ProfileId* profile) override;
  bool ReadData(uint16_t sector, uint16_t address, std::vector<Byte>* bytes) override;
  bool BeginWrite(uint16_t sector, uint16_t address, uint16_t length) override;
  bool WriteData(const std::vector<Byte>& bytes, uint16_t* value) override;
  bool EndWrite() override;
  bool ExecuteMacro(uint16_t first, uint16_t second) override;
  bool ExecuteMacro(uint16_t value, std::vector<Byte>* bytes) override;
  bool GetActiveProfileResolution(int* index) override;
  bool SetActiveProfileResolution(Byte index) override;

  void handle_notification(int function, const std::vector<Byte>& payload) override;

 private:
  // Sends the command and checks that at least `need` result bytes came back; traces a
  // failed command under `operation`.
  bool Exchange(const char* operation, int function, const Params& params, size_t need,
                std::vector<Byte>& result);
};

// A whole sector of `length` bytes, read 16 bytes at a time from address 0.
bool ReadSector(IFeature8100OnboardProfiles& feature, uint16_t sector, size_t length,
                std::vector<Byte>* bytes);
// Writes `bytes` as sector `sector` from address 0: begin, 16-byte pieces, end.
bool WriteSector(IFeature8100OnboardProfiles& feature, uint16_t sector,
                 const std::vector<Byte>& bytes);

}  // namespace devio
