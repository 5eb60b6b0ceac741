// The DFU features the mouse update needs, brought into the feature table together: a
// static library links a feature's file only when something refers to it.
namespace devio {

void register_feature00c0_dfu_control();
void register_feature00c1_dfu_control();
void register_feature00c2_dfu_control();
void register_feature00d0_dfu();

void register_dfu_features() {
  register_feature00c0_dfu_control();
  register_feature00c1_dfu_control();
  register_feature00c2_dfu_control();
  register_feature00d0_dfu();
}

}  // namespace devio
