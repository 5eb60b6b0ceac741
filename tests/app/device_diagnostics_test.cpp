// What the tool says while it sees no device, from a sysfs and /dev tree of its own.
#include "app/device_diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "test_env.h"

namespace app {
namespace {

// Each test builds its own sysfs tree under root_. AddNode makes a hidraw entry whose uevent
// carries HID_ID as bus:vendor:product. Places points the scan there, the rule search at two
// directories under root_, and the access check at blocked_.
class DeviceDiagnosticsTest : public app_test::TempHome {
 protected:
  void AddNode(const std::string& name, const std::string& hidId) {
    const auto device = root_ / "sys/class/hidraw" / name / "device";
    std::filesystem::create_directories(device);
    std::ofstream(device / "uevent")
        << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Some device\n";
  }
  DiagnosticsPlaces Places() {
    DiagnosticsPlaces places;
    places.sysfs = (root_ / "sys").string();
    // Node paths come out as /dev/ plus the sysfs name, which is the form the blocked_ entries are
    // written in.
    places.dev = "/dev";
    places.ruleDirs = {(root_ / "etc-rules").string(), (root_ / "lib-rules").string()};
    places.accessible = [this](const std::string& node) { return !blocked_.count(node); };
    return places;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }
  std::set<std::string> blocked_;
};

TEST_F(DeviceDiagnosticsTest, NoNodeOfOursSaysWhatToCheck) {
  // Vendor 046D is not 1209, so the scan keeps nothing and the text points to lsusb for vendor
  // 1209.
  AddNode("hidraw0", "0003:0000046D:0000C52B");  // another vendor's receiver
  const auto nodes = ScanHidrawNodes(Places());
  EXPECT_TRUE(nodes.empty());
  const std::string text = Joined(DiagnosticLines(nodes, ""));
  EXPECT_NE(text.find("No hidraw device of the Arvex Tessaro's mouse or receiver"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("lsusb -d 1209:"), std::string::npos) << text;
}

TEST_F(DeviceDiagnosticsTest, NodesWithoutAccessAskForTheUdevRule) {
  AddNode("hidraw3", "0003:00001209:0000A7E8");  // the receiver
  AddNode("hidraw1", "0003:00001209:0000A7E0");  // the mouse on its cable
  AddNode("hidraw2", "0003:00001209:00001234");  // ours, but no product of this tool
  blocked_ = {"/dev/hidraw3"};
  auto places = Places();
  const auto nodes = ScanHidrawNodes(places);
  // Product 1234 is dropped. The two nodes kept come in node order, hidraw1 before hidraw3,
  // although hidraw3 was made first.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node, "/dev/hidraw1");
  EXPECT_TRUE(nodes[0].accessible);
  EXPECT_EQ(nodes[1].node, "/dev/hidraw3");
  EXPECT_FALSE(nodes[1].accessible);

  // With no rule file in either directory, the text asks for the rule to be installed.
  std::string text = Joined(DiagnosticLines(nodes, FindUdevRule(places)));
  EXPECT_NE(text.find("/dev/hidraw1: the mouse on its cable (1209:A7E0), readable and writable"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/dev/hidraw3: the receiver (1209:A7E8), NOT readable and writable"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("install the udev rule 70-arvex-tessaro.rules"), std::string::npos) << text;

  // Installed, but not applied yet: reload and plug again.
  std::filesystem::create_directories(root_ / "lib-rules");
  // A rule file in the second directory is found there, and the text then asks to reload the rules
  // and plug again instead of installing.
  std::ofstream(root_ / "lib-rules" / kUdevRuleName) << "# rule\n";
  ASSERT_EQ(FindUdevRule(places), (root_ / "lib-rules").string());
  text = Joined(DiagnosticLines(nodes, FindUdevRule(places)));
  EXPECT_NE(text.find("is installed in " + (root_ / "lib-rules").string()), std::string::npos)
      << text;
  EXPECT_NE(text.find("udevadm trigger"), std::string::npos) << text;
}

TEST_F(DeviceDiagnosticsTest, MouseOverBluetoothOnlyNeedsItsCable) {
  // Bus 0005 in HID_ID is Bluetooth, where 0003 is USB. The node is still kept, and the text asks
  // for the mouse on its cable.
  AddNode("hidraw0", "0005:00001209:0000A7E2");
  const auto nodes = ScanHidrawNodes(Places());
  ASSERT_EQ(nodes.size(), 1u);
  const std::string text = Joined(DiagnosticLines(nodes, ""));
  EXPECT_NE(text.find("the mouse over Bluetooth"), std::string::npos) << text;
  EXPECT_NE(text.find("the update needs it on its USB data cable"), std::string::npos) << text;
}

}  // namespace
}  // namespace app
