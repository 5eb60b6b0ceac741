// One device that speaks the vendor protocols, as the application and the features see it:
// command exchange, feature lookup, connection and configuration ownership. The
// implementing object (Device) also produces the four events declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devio/byte.h"
#include "devio/error_code.h"

namespace devio {

class Feature;
class IDeviceManager;
class IReceiver;

class IDevice {
 public:
  // How the engine classified a report that arrived.
  enum ReportType : int {
    NotProcessed = 0,
    CommandResponse = 1,
    OtherSoftware = 2,
    Notification = 3,
  };

  class Report {
   public:
    // Every report read, as read (before any device-index rewrite).
    virtual void onReport(std::vector<Byte> /*report*/, unsigned /*error*/, unsigned /*length*/,
                          int /*type*/) {}
    virtual ~Report() = default;
  };

  class WriteReport {
   public:
    // Every write outcome, including the engine's own failures (empty report then).
    virtual void onWriteReport(std::vector<Byte> /*report*/, ErrorCode /*err*/, unsigned /*sys*/) {}
    virtual ~WriteReport() = default;
  };

  class Connect {
   public:
    virtual void onConnect(std::shared_ptr<IDevice> /*device*/, bool /*device_configured_by_us*/) {}
    virtual void onDisconnect(std::shared_ptr<IDevice> /*device*/) {}
    virtual void onFirmwareChanged(std::shared_ptr<IDevice> /*device*/) {}
    virtual ~Connect() = default;
  };

  class ConfigChange {
   public:
    virtual void onConfigChange() {}
    virtual ~ConfigChange() = default;
  };

  virtual ~IDevice() = default;
  virtual bool initDevice(std::shared_ptr<IDeviceManager> manager) = 0;
  virtual void uninitDevice() = 0;
  virtual bool connected() = 0;
  virtual bool removed() = 0;
  virtual int bus_type() = 0;
  virtual int transport_type() = 0;
  virtual int device_index() = 0;
  // The receiver the device is paired to; empty unless it is behind one.
  virtual std::shared_ptr<IReceiver> receiver() { return nullptr; }
  virtual std::string path() = 0;
  virtual uint16_t pid() = 0;
  virtual std::string name() = 0;
  virtual unsigned swid() = 0;
  virtual int receiver_status() = 0;
  virtual bool set_configured(std::shared_ptr<Feature> feature) = 0;
  virtual bool configured() = 0;
  virtual bool register_pending_change(std::shared_ptr<Feature> feature) = 0;
  virtual bool has_pending_changes() = 0;
  virtual bool shutdown() = 0;
  virtual void forget() = 0;
  virtual std::weak_ptr<IDeviceManager> manager() = 0;
  // Empty with NotPresent when the device does not list the feature.
  virtual std::shared_ptr<Feature> feature_by_id(int id) = 0;
  // Every feature in index order; empty when they cannot be loaded.
  virtual std::vector<std::shared_ptr<Feature>> features() = 0;
  virtual bool sendCommand(const std::vector<Byte>& report, bool blocking) = 0;
  // On success `response` holds the whole answer report.
  virtual bool sendSynchronousCommand(const std::vector<Byte>& command, std::vector<Byte>& response,
                                      int use_cache,
                                      const std::vector<unsigned>& compare_positions) = 0;
  virtual void abandon() = 0;
  virtual bool retry_load_feature_root() = 0;
  virtual int hardware_query() = 0;
  virtual void confirm_configuration() = 0;
};

}  // namespace devio
