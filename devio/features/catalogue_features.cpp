// Brings every catalogue feature into the feature table: the classes made from the table
// and the hand-written ones.
#include "devio/features/catalogue_features.h"
#include "devio/features/feature0007_device_friendly_name.h"
#include "devio/features/feature1000_battery_unified_leve_status.h"
#include "devio/features/feature1001_battery_voltage.h"
#include "devio/features/feature1802_device_reset.h"
#include "devio/features/feature1b04_special_keys.h"
#include "devio/features/feature1e00_enable_hidden_features.h"
#include "devio/features/feature2121_hi_res_wheel.h"
#include "devio/features/feature2130_ratchet_wheel.h"
#include "devio/features/feature2201_adjustable_dpi.h"
#include "devio/features/feature2205_pointer_motion_scaling.h"
#include "devio/features/feature2230_angle_snapping.h"
#include "devio/features/feature2400_hybrid_tracking.h"
#include "devio/features/feature8060_report_rate.h"
#include "devio/features/feature8070_color_led_effects.h"
#include "devio/features/feature8110_mouse_button_spy.h"

namespace devio {

// Each CATALOGUE_FEATURE or CATALOGUE_TYPED line of catalogue.def becomes one
// register_catalogue_class call with the hex ID pasted after 0x, so ID 1b04 registers 0x1b04;
// table-made and hand-written classes register the same way, which is why each hand-written
// class's header is included above.
void register_catalogue_features() {
  // clang-format off
#define CATALOGUE_FEATURE(ID, CLASS, INTERFACE, FLAGS) register_catalogue_class<CLASS>(0x##ID);
#define CATALOGUE_TYPED(ID, CLASS, INTERFACE, FLAGS) register_catalogue_class<CLASS>(0x##ID);
// Operation, composite, event and end lines expand to nothing here: registration needs only the
// feature lines, and the catalogue reads the rest from the same table when it is built on first
// use.
#define CATALOGUE_OP(NAME, FUNCTION, FLAGS, PARAMS, ANSWER, NEED)
#define CATALOGUE_OP_AS(NAME, TRACE, FUNCTION, FLAGS, PARAMS, ANSWER, NEED)
#define CATALOGUE_COMPOSITE(NAME, KIND, OP_A, FIELD, OP_B)
#define CATALOGUE_EVENT(TYPE, HANDLER, SOURCE, FUNCTION, FLAGS, NEED, PAYLOAD)
#define CATALOGUE_END()
  // clang-format on
#include "devio/features/catalogue.def"
#undef CATALOGUE_FEATURE
#undef CATALOGUE_TYPED
#undef CATALOGUE_OP
#undef CATALOGUE_OP_AS
#undef CATALOGUE_COMPOSITE
#undef CATALOGUE_EVENT
#undef CATALOGUE_END
}

}  // namespace devio
