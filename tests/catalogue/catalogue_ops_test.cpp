// Every operation of every catalogue feature against the simulated mouse: what it sends,
// what it decodes, and that an answer too short for it fails as short (the mouse answers
// with a short report: 3 result bytes).
#include <set>

#include "devio/error_record.h"
#include "devio/features/ifeature1802_device_reset.h"
#include "tests/catalogue/catalogue_sim_fixture.h"

namespace cattest {
namespace {

using devio::catalogue::Args;

// One call to make on the simulated mouse and what it must yield; the rows run in table order
// against one mouse, so a read that follows a setter sees the value that setter left, and
// reordering rows changes what each read-back must expect.
struct Row {
  // Feature id as the catalogue lists it; the test looks the feature up with it and, in the
  // coverage check, matches it against each spec's id.
  int feature = 0;
  // Row.op counts from 0 while the catalogue's OpSpec::position counts from 1, which is why the
  // coverage loop subtracts 1 from position before looking the pair up.
  int op = 0;  // place in the interface, from 0
  // The numbers and bytes handed to the operation; left empty, the operation is called with no
  // arguments, as the table does for plain getters.
  Args args = {};
  // Checked against the last parameters the feature sent, so the encoding of args shows here: the
  // table expects 600 to go out as "02 58" and 1600 for sensor 0 as "00 06 40", high byte first,
  // and -100 in the force feedback row as "FF 9C". Rows that keep the default skip the check,
  // which is how read-backs after a setter avoid comparing bytes.
  std::string params = "-";  // the parameter bytes sent (hex), then zeros; "-": several commands
  // Must equal the decoded answer's numbers element for element, count included; left empty, the
  // operation must decode no numbers at all.
  std::vector<int64_t> numbers = {};
  // Only the short-answer test reads it: above 3 the call must fail as too short, 3 or less it
  // must succeed. For example 0x1815 op 1 needs 6 and must fail, while 0x1000 op 0 needs 3 and
  // must pass.
  int need = 0;      // result bytes the answer must carry, from the wire layout
  // Compared as a prefix: the decoded bytes may run longer than this only if every extra byte is
  // zero, so a 16-byte field holding a short name still matches.
  Bytes bytes = {};  // the bytes field, then zeros
  // Must equal the answer's list exactly; only the sensor resolution row fills it, with the range
  // 200 to 12000.
  std::vector<int64_t> list = {};
  // Expected size of the answer's items; operations that gather several entries, such as 0x6501 op
  // 3 with 3, are checked only by this count.
  size_t items = 0;
  // When false the call must fail and nothing else about the row is compared; the short-answer
  // test skips such rows entirely.
  bool ok = true;
};

// Builds Args from positional numbers and an optional byte field, so rows can write N({0, 14}) or
// N({}, T("Desk")) instead of spelling out the aggregate.
Args N(std::vector<int64_t> numbers, Bytes bytes = {}) {
  // The parameters are taken by value and moved into the aggregate, so the temporaries built in
  // the table are not copied a second time.
  return Args{std::move(numbers), std::move(bytes)};
}

// In the order the mouse goes through them: setters are followed by a read of what they set.
// clang-format off
const std::vector<Row> kRows = {
    // 0x0007 friendly name ("Sam's Tessaro", default "Arvex Tessaro", at most 32 bytes)
    {.feature = 0x0007, .op = 0, .params = "", .numbers = {13, 32, 13}, .need = 3},
    {.feature = 0x0007, .op = 1, .bytes = T("Sam's Tessaro")},
    {.feature = 0x0007, .op = 2, .args = N({0}), .params = "00", .numbers = {0}, .need = 16, .bytes = T("Sam's Tessaro")},
    {.feature = 0x0007, .op = 3, .bytes = T("Arvex Tessaro")},
    {.feature = 0x0007, .op = 4, .args = N({0}), .params = "00", .numbers = {0}, .need = 16, .bytes = T("Arvex Tessaro")},
    {.feature = 0x0007, .op = 5, .args = N({}, T("Desk")), .params = "00 44 65 73 6B"},
    {.feature = 0x0007, .op = 1, .bytes = T("Desk")},
    {.feature = 0x0007, .op = 6, .args = N({4}, T(" one")), .params = "04 20 6F 6E 65", .numbers = {4}, .need = 1},
    {.feature = 0x0007, .op = 1, .bytes = T("Desk one")},
    {.feature = 0x0007, .op = 7, .params = ""},
    {.feature = 0x0007, .op = 1, .bytes = T("Arvex Tessaro")},
    // 0x1000 battery level (50 %, next 20 %, discharging)
    {.feature = 0x1000, .op = 0, .params = "", .numbers = {50, 20, 0}, .need = 3},
    {.feature = 0x1000, .op = 1, .params = "", .numbers = {4, 12, 240, 5}, .need = 5},
    // 0x1001 battery voltage (3900 mV)
    {.feature = 0x1001, .op = 0, .params = "", .numbers = {3900, 0, 0, 0}, .need = 3},
    {.feature = 0x1001, .op = 1, .params = "", .need = 1},
    // 0x1800 generic test: echoes
    {.feature = 0x1800, .op = 0, .args = N({}, H("01 02 03")), .params = "01 02 03", .bytes = H("01 02 03")},
    // 0x1806 configurable properties
    {.feature = 0x1806, .op = 0, .params = "", .numbers = {3, 1}, .need = 3},
    {.feature = 0x1806, .op = 1, .args = N({2}), .params = "02", .numbers = {2, 288}, .need = 3},
    {.feature = 0x1806, .op = 2, .args = N({1, 0x10}), .params = "01 00 10", .need = 1, .bytes = H("C0 FF EE 01")},
    {.feature = 0x1806, .op = 3, .args = N({1, 0}, H("AA BB")), .params = "01 00 00 AA BB"},
    // 0x1814 change host
    {.feature = 0x1814, .op = 0, .params = "", .numbers = {3, 1, 0}, .need = 3},
    {.feature = 0x1814, .op = 1, .args = N({2}), .params = "02"},
    {.feature = 0x1814, .op = 0, .numbers = {3, 2, 0}, .need = 3},
    {.feature = 0x1814, .op = 2, .params = "", .need = 1, .bytes = H("11 22 33")},
    {.feature = 0x1814, .op = 3, .args = N({1, 0x44}), .params = "01 44"},
    // 0x1815 hosts
    {.feature = 0x1815, .op = 0, .params = "", .numbers = {1, 3}, .need = 2},
    {.feature = 0x1815, .op = 1, .args = N({0}), .params = "00", .numbers = {0, 1, 2, 1, 22, 32}, .need = 6},
    {.feature = 0x1815, .op = 2, .args = N({0, 1}), .params = "00 01", .numbers = {0, 1}, .need = 2, .bytes = H("DE AD")},
    {.feature = 0x1815, .op = 3, .args = N({0}), .bytes = T("Workstation in the lab")},
    {.feature = 0x1815, .op = 4, .args = N({0, 14}), .params = "00 0E", .numbers = {0, 14}, .need = 3, .bytes = T(" the lab")},
    {.feature = 0x1815, .op = 5, .args = N({0, 0}, T("Home PC")), .params = "00 00 48 6F 6D 65 20 50 43", .numbers = {0, 7}, .need = 2},
    {.feature = 0x1815, .op = 6, .args = N({1}), .params = "01"},
    {.feature = 0x1815, .op = 7, .args = N({1}), .params = "01"},
    {.feature = 0x1815, .op = 8, .args = N({0}), .params = "00", .numbers = {0, 1, 0x0A00, 5}, .need = 5},
    {.feature = 0x1815, .op = 9, .args = N({0, 2, 0x0B00, 1}), .params = "00 02 0B 00 01"},
    // 0x1981 keyboard backlight
    {.feature = 0x1981, .op = 0, .params = "", .numbers = {300}, .need = 2},
    {.feature = 0x1981, .op = 1, .args = N({600}), .params = "02 58"},
    {.feature = 0x1981, .op = 0, .numbers = {600}, .need = 2},
    // 0x1B00 special keys
    {.feature = 0x1B00, .op = 0, .params = "", .numbers = {4}, .need = 1},
    {.feature = 0x1B00, .op = 1, .args = N({1}), .params = "01", .numbers = {0x50, 0x38, 1}, .need = 5},
    // 0x1B03 special keys
    {.feature = 0x1B03, .op = 0, .params = "", .numbers = {4}, .need = 1},
    {.feature = 0x1B03, .op = 1, .args = N({0}), .params = "00", .numbers = {0x52, 0x39, 3}, .need = 5},
    {.feature = 0x1B03, .op = 2, .args = N({0x52}), .params = "00 52", .numbers = {0x52, 1}, .need = 3},
    {.feature = 0x1B03, .op = 3, .args = N({0x52, 0}), .params = "00 52 00"},
    {.feature = 0x1B03, .op = 2, .args = N({0x52}), .numbers = {0x52, 0}, .need = 3},
    // 0x1B04 special keys
    {.feature = 0x1B04, .op = 0, .params = "", .numbers = {5}, .need = 1},
    {.feature = 0x1B04, .op = 1, .args = N({0}), .params = "00", .numbers = {0xC3, 0xD7, 0x11, 0x22, 0x33, 0x44, 0x55}, .need = 5},
    {.feature = 0x1B04, .op = 2, .args = N({0xC3}), .params = "00 C3", .numbers = {1, 0xC4}, .need = 5},
    {.feature = 0x1B04, .op = 3, .args = N({0xC3, 3, 0xD0}), .params = "00 C3 03 00 D0"},
    {.feature = 0x1B04, .op = 2, .args = N({0xC3}), .numbers = {3, 0xD0}, .need = 5},
    // 0x1BC0 HID usages
    {.feature = 0x1BC0, .op = 1, .params = "", .numbers = {2}, .need = 1},
    {.feature = 0x1BC0, .op = 2, .args = N({1}), .params = "01", .numbers = {0x0C, 0xE9, 1}, .need = 5},
    {.feature = 0x1BC0, .op = 0, .items = 2},
    // 0x1C00 remappable actions
    {.feature = 0x1C00, .op = 0, .params = "", .numbers = {5, 1}, .need = 2},
    {.feature = 0x1C00, .op = 1, .args = N({0}), .params = "00", .numbers = {0x56, 2}, .need = 3},
    {.feature = 0x1C00, .op = 2, .args = N({0x56}), .params = "00 56", .numbers = {0x56, 1, 0xC004}, .need = 5},
    {.feature = 0x1C00, .op = 3, .args = N({0x56, 2, 7}), .params = "00 56 02 00 07"},
    {.feature = 0x1C00, .op = 2, .args = N({0x56}), .numbers = {0x56, 2, 7}, .need = 5},
    {.feature = 0x1C00, .op = 4, .args = N({0x56}), .params = "00 56"},
    {.feature = 0x1C00, .op = 5, .params = "", .numbers = {2}, .need = 1},
    {.feature = 0x1C00, .op = 6, .args = N({1}), .params = "01", .numbers = {0x56}, .need = 2},
    // 0x1E00 hidden features
    {.feature = 0x1E00, .op = 0, .params = "", .numbers = {0}, .need = 1},
    {.feature = 0x1E00, .op = 1, .args = N({1}), .params = "01", .need = 1},
    {.feature = 0x1E00, .op = 0, .numbers = {1}, .need = 1},
    // 0x1F1F firmware properties ("serial=SIM0001;batch=B-17;" and 01 02 03 04)
    {.feature = 0x1F1F, .op = 0, .params = "", .numbers = {2}, .need = 1},
    {.feature = 0x1F1F, .op = 1, .args = N({0}), .params = "00", .numbers = {0, 1, 26}, .need = 4},
    {.feature = 0x1F1F, .op = 2, .args = N({0, 16}), .params = "00 00 10", .need = 1, .bytes = T("atch=B-17;")},
    {.feature = 0x1F1F, .op = 3, .args = N({1, 0}, H("09 08")), .params = "01 00 00 09 08"},
    {.feature = 0x1F1F, .op = 4, .args = N({1}), .params = "01"},
    {.feature = 0x1F1F, .op = 8, .args = N({1}), .bytes = H("09 08")},
    {.feature = 0x1F1F, .op = 5, .args = N({1}), .params = "01"},
    {.feature = 0x1F1F, .op = 6, .params = "", .numbers = {0}, .need = 1},
    {.feature = 0x1F1F, .op = 7, .items = 2},
    {.feature = 0x1F1F, .op = 8, .args = N({0}), .bytes = T("serial=SIM0001;batch=B-17;")},
    {.feature = 0x1F1F, .op = 9, .args = N({1}, T("twenty bytes of data"))},
    {.feature = 0x1F1F, .op = 8, .args = N({1}), .bytes = T("twenty bytes of data")},
    // 0x1F20 ADC measurement
    {.feature = 0x1F20, .op = 0, .params = "", .numbers = {4000, 1}, .need = 3},
    {.feature = 0x1F20, .op = 1, .args = N({3}), .params = "03"},
    {.feature = 0x1F20, .op = 2, .params = "", .numbers = {2}, .need = 1},
    // 0x2005 button swap cancel
    {.feature = 0x2005, .op = 0, .params = "", .numbers = {0}, .need = 1},
    {.feature = 0x2005, .op = 1, .args = N({1}), .params = "01", .need = 1},
    {.feature = 0x2005, .op = 0, .numbers = {1}, .need = 1},
    // 0x2110 smart shift
    {.feature = 0x2110, .op = 0, .params = "", .numbers = {2, 30, 30}, .need = 3},
    {.feature = 0x2110, .op = 1, .args = N({1, 10, 20}), .params = "01 0A 14"},
    {.feature = 0x2110, .op = 0, .numbers = {1, 10, 20}, .need = 3},
    // 0x2121 high-resolution wheel
    {.feature = 0x2121, .op = 0, .params = "", .numbers = {8, 1, 0, 1, 1}, .need = 2},
    {.feature = 0x2121, .op = 1, .params = "", .numbers = {1, 0, 1, 16}, .need = 3},
    {.feature = 0x2121, .op = 2, .params = "", .numbers = {1, 0, 1, 16, 32}, .need = 3},
    {.feature = 0x2121, .op = 3, .args = N({1, 1, 7, 9}), .params = "03 07 09", .numbers = {1, 1, 7, 9}, .need = 3},
    {.feature = 0x2121, .op = 4, .args = N({0, 1, 1, 5, 6}), .params = "06 05 06", .numbers = {0, 1, 1, 5, 6}, .need = 3},
    {.feature = 0x2121, .op = 5, .params = "", .numbers = {1}, .need = 1},
    // 0x2130 ratchet wheel
    {.feature = 0x2130, .op = 0, .params = "", .numbers = {0}, .need = 1},
    {.feature = 0x2130, .op = 1, .args = N({1}), .params = "01", .numbers = {1}, .need = 1},
    {.feature = 0x2130, .op = 0, .numbers = {1}, .need = 1},
    // 0x2201 sensor resolution (one sensor: 200 to 12000 in steps of 50, at 800)
    {.feature = 0x2201, .op = 0, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x2201, .op = 1, .args = N({0}), .params = "00", .numbers = {0, 50}, .need = 5, .bytes = H("00 C8 E0 32 2E E0"), .list = {200, 12000}},
    {.feature = 0x2201, .op = 2, .args = N({0}), .params = "00", .numbers = {800}, .need = 3},
    {.feature = 0x2201, .op = 3, .args = N({0}), .params = "00", .numbers = {800}, .need = 0},
    {.feature = 0x2201, .op = 4, .args = N({0, 1600}), .params = "00 06 40"},
    {.feature = 0x2201, .op = 2, .args = N({0}), .numbers = {1600}, .need = 3},
    {.feature = 0x2201, .op = 5, .args = N({0, 20000})},
    {.feature = 0x2201, .op = 2, .args = N({0}), .numbers = {12000}, .need = 3},
    // 0x2205 pointer scaling
    {.feature = 0x2205, .op = 0, .params = "", .numbers = {256}, .need = 2},
    {.feature = 0x2205, .op = 1, .args = N({512}), .params = "02 00", .numbers = {512}, .need = 2},
    {.feature = 0x2205, .op = 0, .numbers = {512}, .need = 2},
    // 0x2230 angle snapping
    {.feature = 0x2230, .op = 0, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x2230, .op = 1, .args = N({0}), .params = "00"},
    {.feature = 0x2230, .op = 0, .numbers = {0}, .need = 1},
    // 0x2240 surface tuning
    {.feature = 0x2240, .op = 0, .params = "", .numbers = {3}, .need = 1},
    {.feature = 0x2240, .op = 1, .params = "", .numbers = {1, 2}, .need = 2},
    {.feature = 0x2240, .op = 2, .args = N({4}), .params = "04"},
    {.feature = 0x2240, .op = 1, .numbers = {4, 2}, .need = 2},
    {.feature = 0x2240, .op = 3, .params = ""},
    {.feature = 0x2240, .op = 4, .params = ""},
    {.feature = 0x2240, .op = 5, .params = "", .numbers = {500, 100}, .need = 4},
    {.feature = 0x2240, .op = 6, .args = N({600, 90}), .params = "02 58 00 5A"},
    {.feature = 0x2240, .op = 5, .numbers = {600, 90}, .need = 4},
    // 0x2400 hybrid tracking
    {.feature = 0x2400, .op = 0, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x2400, .op = 1, .args = N({0}), .params = "00"},
    {.feature = 0x2400, .op = 0, .numbers = {0}, .need = 1},
    {.feature = 0x2400, .op = 2, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x2400, .op = 3, .args = N({255}), .params = "FF"},
    {.feature = 0x2400, .op = 2, .numbers = {255}, .need = 1},
    // 0x40A2 Fn inversion
    {.feature = 0x40A2, .op = 0, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x40A2, .op = 1, .args = N({0}), .params = "00", .need = 1},
    {.feature = 0x40A2, .op = 0, .numbers = {0}, .need = 1},
    // 0x4220 lock keys (num and scroll lock on)
    {.feature = 0x4220, .op = 0, .params = "", .numbers = {1, 0, 1}, .need = 1},
    // 0x4521 disable keys
    {.feature = 0x4521, .op = 0, .params = "", .numbers = {0x1F}, .need = 1},
    {.feature = 0x4521, .op = 1, .params = "", .numbers = {0}, .need = 1},
    {.feature = 0x4521, .op = 2, .args = N({1, 0, 0, 0, 1}), .params = "11", .need = 2},
    {.feature = 0x4521, .op = 1, .numbers = {0x11}, .need = 1},
    // 0x4522 disable keys by usage
    {.feature = 0x4522, .op = 0, .params = "", .numbers = {8}, .need = 1},
    {.feature = 0x4522, .op = 1, .args = N({}, H("04 05")), .params = "04 05"},
    {.feature = 0x4522, .op = 2, .args = N({}, H("06")), .params = "06"},
    {.feature = 0x4522, .op = 3, .params = ""},
    // 0x4530 dual platform
    {.feature = 0x4530, .op = 0, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x4530, .op = 1, .args = N({2}), .params = "02"},
    {.feature = 0x4530, .op = 0, .numbers = {2}, .need = 1},
    // 0x4531 multi platform
    {.feature = 0x4531, .op = 0, .params = "", .numbers = {1, 2, 3}, .need = 3},
    {.feature = 0x4531, .op = 1, .args = N({1}), .params = "01", .numbers = {1, 2, 15}, .need = 4},
    {.feature = 0x4531, .op = 2, .args = N({0}), .params = "00", .numbers = {0, 1, 2, 1}, .need = 4},
    {.feature = 0x4531, .op = 3, .args = N({0, 3}), .params = "00 03"},
    {.feature = 0x4531, .op = 2, .args = N({0}), .numbers = {0, 1, 3, 1}, .need = 4},
    // 0x4540 keyboard layout
    {.feature = 0x4540, .op = 0, .params = "", .numbers = {7}, .need = 1},
    // 0x6010, 0x6012 gestures
    {.feature = 0x6010, .op = 0, .params = "", .numbers = {3}, .need = 1},
    {.feature = 0x6010, .op = 1, .args = N({1}), .params = "01"},
    {.feature = 0x6010, .op = 0, .numbers = {1}, .need = 1},
    {.feature = 0x6012, .op = 0, .params = "", .numbers = {3}, .need = 1},
    {.feature = 0x6012, .op = 1, .args = N({0}), .params = "00"},
    {.feature = 0x6012, .op = 0, .numbers = {0}, .need = 1},
    // 0x6100 touch pad
    {.feature = 0x6100, .op = 0, .params = "", .numbers = {1000, 600, 1}, .need = 5},
    {.feature = 0x6100, .op = 1, .params = "", .numbers = {0}, .need = 1},
    {.feature = 0x6100, .op = 2, .args = N({2}), .params = "02"},
    {.feature = 0x6100, .op = 1, .numbers = {2}, .need = 1},
    // 0x6500 gestures
    {.feature = 0x6500, .op = 0, .params = "", .numbers = {2}, .need = 1},
    {.feature = 0x6500, .op = 1, .args = N({1}), .params = "01", .numbers = {1, 1}, .need = 3},
    {.feature = 0x6500, .op = 2, .args = N({1}), .params = "00 01", .numbers = {1, 1}, .need = 3},
    {.feature = 0x6500, .op = 3, .args = N({1, 0}), .params = "00 01 00"},
    {.feature = 0x6500, .op = 2, .args = N({1}), .numbers = {1, 0}, .need = 3},
    {.feature = 0x6500, .op = 4, .args = N({1}), .params = "00 01", .numbers = {1, 0}, .need = 3},
    {.feature = 0x6500, .op = 5, .items = 2},
    {.feature = 0x6500, .op = 6, .ok = false},
    {.feature = 0x6500, .op = 7, .ok = false},
    {.feature = 0x6500, .op = 8, .ok = false},
    // 0x6501 gestures (3 gestures, 2 specifications, 2 parameters)
    {.feature = 0x6501, .op = 1, .params = "", .numbers = {3, 2, 2}, .need = 3},
    {.feature = 0x6501, .op = 2, .args = N({1}), .params = "01", .numbers = {1, 1}, .need = 2},
    {.feature = 0x6501, .op = 4, .args = N({2}), .params = "02", .numbers = {2, 0}, .need = 2},
    {.feature = 0x6501, .op = 6, .args = N({1}), .params = "01", .numbers = {1, 2, 500}, .need = 4},
    {.feature = 0x6501, .op = 7, .args = N({0}), .params = "00", .numbers = {0}, .need = 2, .bytes = H("0A 0B")},
    {.feature = 0x6501, .op = 8, .args = N({1}), .params = "01", .numbers = {1}, .need = 2, .bytes = H("0C 0D")},
    {.feature = 0x6501, .op = 9, .args = N({1}, H("0E 0F")), .params = "01 0E 0F", .numbers = {1}, .need = 1},
    {.feature = 0x6501, .op = 8, .args = N({1}), .numbers = {1}, .need = 2, .bytes = H("0E 0F")},
    {.feature = 0x6501, .op = 10, .items = 2},
    {.feature = 0x6501, .op = 11, .items = 2},
    {.feature = 0x6501, .op = 12, .ok = false},
    {.feature = 0x6501, .op = 13, .ok = false},
    {.feature = 0x6501, .op = 14, .ok = false},
    {.feature = 0x6501, .op = 15, .ok = false},
    {.feature = 0x6501, .op = 16, .args = N({1}), .params = "01", .numbers = {1}, .need = 1},
    {.feature = 0x6501, .op = 17, .ok = false},
    {.feature = 0x6501, .op = 0, .items = 2},
    {.feature = 0x6501, .op = 3, .items = 3},
    {.feature = 0x6501, .op = 5, .items = 3},
    // 0x8010 G keys
    {.feature = 0x8010, .op = 0, .params = "", .numbers = {6}, .need = 1},
    {.feature = 0x8010, .op = 1, .args = N({1}), .params = "01"},
    {.feature = 0x8010, .op = 2, .params = "", .numbers = {1}, .need = 1},
    // 0x8020 M keys
    {.feature = 0x8020, .op = 0, .params = "", .numbers = {3}, .need = 1},
    {.feature = 0x8020, .op = 1, .args = N({5}), .params = "05"},
    // 0x8030 MR key
    {.feature = 0x8030, .op = 0, .args = N({1}), .params = "01"},
    // 0x8060 report rate
    {.feature = 0x8060, .op = 0, .params = "", .numbers = {0x8B}, .need = 1},
    {.feature = 0x8060, .op = 1, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x8060, .op = 2, .args = N({4}), .params = "04"},
    {.feature = 0x8060, .op = 1, .numbers = {4}, .need = 1},
    // 0x8070 colour effects (zone 0 at 0x0001 with effects 0, 1, 3; zone 1 at 0x0002 with 0x0A)
    {.feature = 0x8070, .op = 0, .params = "", .numbers = {2, 0x1234, 0x5678}, .need = 5},
    {.feature = 0x8070, .op = 1, .args = N({1}), .params = "01 00", .numbers = {1, 2, 1, 0x20}, .need = 5},
    {.feature = 0x8070, .op = 2, .args = N({0, 0x0F}), .params = "00 0F", .numbers = {0xF0}, .need = 12, .bytes = H("30 31 32 33 34 35 36 37 38 39")},
    {.feature = 0x8070, .op = 3, .args = N({0, 2}), .params = "00 02 00 00", .numbers = {3, 2000, 100}, .need = 8},
    {.feature = 0x8070, .op = 4, .args = N({0, 1}, H("FF 00 00")), .params = "00 01 FF 00 00"},
    {.feature = 0x8070, .op = 5, .args = N({2, 0x0A}, H("00 FF 00")), .params = "01 00 00 FF 00"},
    {.feature = 0x8070, .op = 6},
    {.feature = 0x8070, .op = 7, .args = N({0x0102}), .params = "01 02", .numbers = {0, 0, 0}, .need = 5},
    {.feature = 0x8070, .op = 8, .args = N({0x0102, 7, 8, 9}), .params = "01 02 07 08 09"},
    {.feature = 0x8070, .op = 7, .args = N({0x0102}), .numbers = {7, 8, 9}, .need = 5},
    {.feature = 0x8070, .op = 9, .args = N({1, 2}), .params = "01 02", .numbers = {1, 2, 0x8003, 0xFFFF}, .need = 10},
    {.feature = 0x8070, .op = 10, .params = "", .numbers = {0, 0}, .need = 2},
    {.feature = 0x8070, .op = 11, .args = N({1, 0}), .params = "01 00"},
    {.feature = 0x8070, .op = 10, .numbers = {1, 0}, .need = 2},
    {.feature = 0x8070, .op = 12, .args = N({1}), .params = "01 00", .numbers = {0x41}, .need = 1, .bytes = H("A0 A1 A2")},
    {.feature = 0x8070, .op = 13, .args = N({1}), .params = "01 00"},
    {.feature = 0x8070, .op = 14, .args = N({5}), .params = "05 00"},
    {.feature = 0x8070, .op = 15, .args = N({0}), .params = "00 00", .numbers = {0x0B, 0x0C, 0}, .need = 4},
    {.feature = 0x8070, .op = 16, .args = N({1, 0x1234}), .params = "01 12 34"},
    {.feature = 0x8070, .op = 15, .args = N({1}), .numbers = {0x0B, 0x0C, 0x34}, .need = 4},
    // 0x8080 per-key lighting
    {.feature = 0x8080, .op = 0, .params = "", .numbers = {2, 108}, .need = 3},
    {.feature = 0x8080, .op = 1, .args = N({1}), .params = "01", .numbers = {1, 7, 0x36}, .need = 4},
    {.feature = 0x8080, .op = 2, .items = 2},
    {.feature = 0x8080, .op = 3, .args = N({}, H("01 FF 00 00")), .params = "01 FF 00 00"},
    {.feature = 0x8080, .op = 4, .args = N({1, 5, 255, 0, 0}), .params = "01 05 FF 00 00"},
    {.feature = 0x8080, .op = 5, .args = N({1}), .params = "01"},
    // 0x8110 button spy
    {.feature = 0x8110, .op = 0, .params = "", .numbers = {3}, .need = 1},
    {.feature = 0x8110, .op = 1, .params = "", .need = 1},
    {.feature = 0x8110, .op = 2, .params = "", .need = 1},
    {.feature = 0x8110, .op = 3, .params = "", .need = 16, .bytes = H("10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F")},
    {.feature = 0x8110, .op = 4, .args = N({}, H("AA BB CC")), .params = "AA BB CC 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", .need = 16},
    {.feature = 0x8110, .op = 3, .need = 16, .bytes = H("AA BB CC 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")},
    // 0x8111 latency monitoring
    {.feature = 0x8111, .op = 0, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x8111, .op = 1, .args = N({1}), .params = "01"},
    // 0x8120 gaming attachments
    {.feature = 0x8120, .op = 0, .params = "", .numbers = {1}, .need = 1},
    {.feature = 0x8120, .op = 1, .args = N({0}), .params = "00", .numbers = {0, 0x12345678}, .need = 5},
    {.feature = 0x8120, .op = 2, .args = N({1}), .params = "01"},
    // 0x8123 force feedback
    {.feature = 0x8123, .op = 0, .params = "", .numbers = {4, 1}, .need = 2},
    {.feature = 0x8123, .op = 1, .args = N({1}), .params = "01", .numbers = {1, 1}, .need = 2},
    {.feature = 0x8123, .op = 2, .args = N({1, 1000, 0x7FFF}), .params = "01 03 E8 7F FF", .numbers = {2}, .need = 1},
    {.feature = 0x8123, .op = 3, .args = N({2, 500, 100, 50}), .params = "02 01 F4 00 64 00 32", .numbers = {2}, .need = 1},
    {.feature = 0x8123, .op = 4, .args = N({3, 100, -100, 100}), .params = "03 00 64 FF 9C 00 64", .numbers = {2}, .need = 1},
    {.feature = 0x8123, .op = 5, .args = N({4, 10}, H("01 02")), .params = "04 00 0A 01 02", .numbers = {2}, .need = 1},
    {.feature = 0x8123, .op = 6, .args = N({2, 1}), .params = "02 01"},
    {.feature = 0x8123, .op = 7, .args = N({2}), .params = "02"},
    {.feature = 0x8123, .op = 8, .params = ""},
    {.feature = 0x8123, .op = 9, .params = "", .numbers = {0x40}, .need = 1},
    {.feature = 0x8123, .op = 10, .args = N({0x20}), .params = "20"},
    {.feature = 0x8123, .op = 9, .numbers = {0x20}, .need = 1},
    {.feature = 0x8123, .op = 11, .args = N({0x0100}), .params = "01 00"},
    // 0x8300 sidetone
    {.feature = 0x8300, .op = 0, .params = "", .numbers = {5}, .need = 1},
    {.feature = 0x8300, .op = 1, .args = N({9}), .params = "09"},
    {.feature = 0x8300, .op = 0, .numbers = {9}, .need = 1},
    // 0x8310 equalizer
    {.feature = 0x8310, .op = 0, .params = "", .numbers = {5, 12, 12, 0xF4}, .need = 4},
    {.feature = 0x8310, .op = 1, .args = N({0}), .params = "00", .numbers = {0, 125, 1000, 8000}, .need = 7},
    {.feature = 0x8310, .op = 2, .params = "", .need = 1, .bytes = H("02 04 06 08 0A")},
    {.feature = 0x8310, .op = 3, .args = N({}, H("01 01 01 01 01")), .params = "01 01 01 01 01"},
    {.feature = 0x8310, .op = 2, .need = 1, .bytes = H("01 01 01 01 01")},
};
// clang-format on

// The reset restarts the mouse, so it has a test of its own.
constexpr int kReset = 0x1802;

// Walks the whole table against one plugged mouse, checking each call's success, decoded answer
// and sent parameters, then checks that the rows reach every operation the catalogue lists except
// the reset.
TEST_F(CatalogueSimTest, EveryOperationSendsItsLayoutAndDecodesTheAnswer) {
  // Runs before any feature is looked up; every row below then uses this same mouse.
  Plug();
  // Pairs of feature id and 0-based op index that at least one row has called, whether or not that
  // call was expected to succeed.
  std::set<std::pair<int, int>> covered;
  // The rows run in order and share the mouse's state, so an early ASSERT failure leaves later
  // read-backs untested rather than comparing them against state they were not written for.
  for (const Row& row : kRows) {
    // A null result means the plugged mouse does not offer this feature, and the ASSERT below ends
    // the test at once.
    auto feature = Feature(row.feature);
    // The id is streamed in hex so a missing feature is reported in the same form the table writes
    // it.
    ASSERT_NE(feature, nullptr) << std::hex << row.feature;
    // The op index is resolved through the feature's spec so that its name is available for the
    // trace.
    const devio::catalogue::OpSpec* op = feature->spec().op(row.op);
    // A null means the row names an index beyond the feature's interface; the test stops rather
    // than calling it.
    ASSERT_NE(op, nullptr);
    // Every failure reported inside this iteration carries the feature id in hex and the operation
    // name, which is what tells rows apart in the output.
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << row.feature << " " << op->name);
    // Recorded before the call, so rows with ok false still count toward coverage.
    covered.insert({row.feature, row.op});

    // Cleared so that the error printed on a mismatch comes from this call and not from an earlier
    // row.
    devio::clear_error();
    // A fresh Answer each row, so fields the operation leaves untouched stay empty and compare
    // against the row's defaults.
    devio::catalogue::Answer answer;
    // Call picks the operation by its 0-based index and fills answer from the decoded reply.
    const bool ok = feature->Call(row.op, row.args, &answer);
    // An ASSERT rather than an EXPECT: once a call succeeds or fails unexpectedly, the state later
    // rows read back can no longer be relied on, so the test stops here.
    ASSERT_EQ(ok, row.ok) << devio::error_record().err;
    // Rows expected to fail carry no answer to compare.
    if (!ok) continue;
    // Exact comparison: the count of decoded numbers matters as much as their values, so 0x1815 op
    // 1 must decode exactly six.
    EXPECT_EQ(answer.numbers, row.numbers);
    EXPECT_TRUE(StartsWithThenZeros(answer.bytes, row.bytes));
    EXPECT_EQ(answer.list, row.list);
    // Only the count of items is checked here, not their contents.
    EXPECT_EQ(answer.items.size(), row.items);
    // Because "-" is the default, only rows that spell out params check them; rows that give
    // params, even for an operation with no arguments, check what went out.
    if (row.params != "-") {
      // LastParams gives the parameter bytes most recently sent for this feature;
      // StartsWithThenZeros lets the sent report carry zeros beyond the expected bytes, so 0x1806
      // op 3 must send "01 00 00 AA BB" and then only zeros.
      EXPECT_TRUE(StartsWithThenZeros(LastParams(row.feature), H(row.params)));
    }
  }

  // The table above reaches every operation of the catalogue.
  for (const auto& spec : devio::catalogue::features()) {
    // The reset is left out because calling it restarts the mouse; ResetRestartsTheMouse covers it
    // instead.
    if (spec.id == kReset) continue;
    // Each operation of each remaining feature must appear in covered, so adding an operation to
    // the catalogue without a row here fails the test.
    for (const auto& op : spec.ops) {
      // An operation at position 3 must be matched by a row with op 2, since positions count from
      // 1 and rows from 0.
      EXPECT_TRUE(covered.count({spec.id, op.position - 1}))
          << std::hex << "0x" << spec.id << " " << op.name << " is not tried";
    }
  }
}

// The same operations on a fresh mouse that answers each of them with a short report: those
// that read more than its 3 result bytes fail as short, the others succeed. (Fresh, so that
// no answer comes from the library's response cache instead.)
TEST_F(CatalogueSimTest, EveryOperationRefusesAnAnswerTooShortForIt) {
  Plug();
  // Same rows, same order and same arguments as the first test, so the calls still reach the mouse
  // in the sequence the table lays out.
  for (const Row& row : kRows) {
    auto feature = Feature(row.feature);
    ASSERT_NE(feature, nullptr);
    const devio::catalogue::OpSpec* op = feature->spec().op(row.op);
    // Rows expected to fail, and operations made of several commands, are left out; only
    // single-command operations are tried against the short report.
    if (!row.ok || op->composite != devio::catalogue::Composite::None) continue;
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << row.feature << " " << op->name);
    // Arms the simulated mouse to answer with a short report of 3 result bytes before the call is
    // made.
    NextAnswerShort();
    // Cleared before the call so the error compared below is this call's.
    devio::clear_error();
    devio::catalogue::Answer answer;
    // Same call and arguments as in the first test; only the reply differs.
    const bool ok = feature->Call(row.op, row.args, &answer);
    // After each call the faults are replaced with a default MouseFaults whose latency is set to
    // zero, so the next row starts from an unfaulted mouse rather than whatever NextAnswerShort
    // left behind.
    sim::MouseFaults none;
    none.latency = std::chrono::microseconds(0);
    mouse_->setFaults(none);
    // need is the result byte count the operation's wire layout reads; a short report holds 3, so
    // only layouts longer than that must be refused. For example 0x8070 op 2 needs 12 and must
    // fail, while 0x2110 op 0 needs 3 and must pass.
    if (row.need > 3) {
      EXPECT_FALSE(ok);
      // The failure must be reported specifically as a too-short response, not as any other error.
      EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
    } else {
      // Operations reading 3 bytes or fewer, or none at all, must succeed on the short report; if
      // one fails, its error code is printed.
      EXPECT_TRUE(ok) << devio::error_record().err;
    }
  }
}

// Resets the mouse through the typed 0x1802 interface and checks that the device the fixture
// tracks as current changes.
TEST_F(CatalogueSimTest, ResetRestartsTheMouse) {
  Plug();
  // Looked up through the typed interface so forceDeviceReset can be called directly rather than
  // through Call and an op index.
  auto reset = Feature<devio::IFeature1802DeviceReset>(kReset);
  ASSERT_NE(reset, nullptr);
  // Captured before the reset to compare with the device the fixture tracks afterwards.
  auto before = Current();
  reset->forceDeviceReset();
  // It leaves the bus and comes back as a new device.
  ASSERT_TRUE(FollowUntilMode(false));
  // The current device after the reset must not be the one captured before it.
  EXPECT_NE(Current(), before);
}

}  // namespace
}  // namespace cattest
