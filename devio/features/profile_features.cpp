// The features the profile backup needs (LED control, on-board profiles), brought into
// the feature table together: a static library links a feature's file only when
// something refers to it.
namespace devio {

void register_feature1300_led_control();
void register_feature8100_onboard_profiles();

void register_profile_features() {
  register_feature1300_led_control();
  register_feature8100_onboard_profiles();
}

}  // namespace devio
