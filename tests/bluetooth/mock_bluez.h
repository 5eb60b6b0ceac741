// A private D-Bus daemon with python3-dbusmock's bluez5 template on it, for testing the
// BlueZ backend against a real bus: never the machine's system bus.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <string>
#include <vector>

namespace bttest {

class MockBluez {
 public:
  // Starts the daemon and the mock and waits until the mock owns org.bluez. ok() tells
  // whether that worked (the reason is in error()).
  MockBluez();
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The private bus, for the backend under test.
  const std::string& address() const { return address_; }

  // ---- The mock's own controls (org.bluez.Mock) ----
  std::string addAdapter(const std::string& name, const std::string& alias);
  void removeAdapter(const std::string& name);
  std::string addDevice(const std::string& adapter, const std::string& address,
                        const std::string& alias);
  void pairDevice(const std::string& adapter, const std::string& address);
  void connectDevice(const std::string& adapter, const std::string& address);
  void disconnectDevice(const std::string& adapter, const std::string& address);
  // The adapter forgets the device (org.bluez.Adapter1.RemoveDevice).
  void removeDevice(const std::string& adapterPath, const std::string& devicePath);
  // Sets string-array and string properties of a device, with PropertiesChanged.
  void setDeviceStrings(const std::string& devicePath, const std::string& name,
                        const std::vector<std::string>& value);
  void setDeviceString(const std::string& devicePath, const std::string& name,
                       const std::string& value);
  // The vendor service on a device (see bluez_gatt_template.py); `resolve` then sets the
  // device's ServicesResolved, as bluetoothd does once every GATT object is exported.
  std::string addQrpService(const std::string& devicePath, bool withConfiguration = true,
                            bool resolve = true);
  void setServicesResolved(const std::string& devicePath, bool resolved);
  void removeQrpService(const std::string& devicePath);
  // What was written to the I/O characteristic: value and write type.
  std::vector<std::pair<std::vector<uint8_t>, std::string>> writes(const std::string& charPath);

  // False and a message in error() when the last control call failed.
  bool lastCallOk() const { return lastCallOk_; }

 private:
  bool waitForOwner(std::chrono::milliseconds timeout);
  void noteCall(int r, sd_bus_error& e, const char* what);

  std::string dir_;
  std::string address_;
  std::string error_;
  pid_t daemon_ = 0;
  pid_t mock_ = 0;
  sd_bus* bus_ = nullptr;
  bool lastCallOk_ = true;
};

}  // namespace bttest
