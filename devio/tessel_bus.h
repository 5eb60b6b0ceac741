// A wireless receiver: a device of its own, spoken to with Qorp 1.0 register commands
// through the protocol engine of Device, and a bus whose devices are the wireless devices
// paired to it (TesselDevice, one per occupied slot), all sharing the receiver's single
// transport and told apart by the device index in byte 1 of every report.
//
// The bus decodes the receiver's notifications (a device arrives, connects or loses its
// link, is unpaired; the pairing lock changes; another program wrote register 0x00),
// routes every other report to the device of the addressed slot, and lists its devices by
// asking the receiver to replay their arrival notifications.
//
// Threads: notifications and device reports arrive on the receiver transport's read
// thread, where no blocking command may be sent; enumeration, the pairing lock and every
// register command run on callers' threads (the run-loop thread, mostly). The bus restores
// register 0x00 from its own RegisterZeroOverwritten event, delivered on the run-loop
// thread for that reason.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "devio/device.h"
#include "devio/ihardware_bus.h"
#include "devio/ireceiver.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace devio {

class TesselDevice;

class TesselBus : public Device,
                  public IHardwareBus,
                  public IReceiver,
                  public Producer<IReceiver::LockingChange>,
                  public Producer<IReceiver::RegisterZeroOverwritten>,
                  public Subscriber<IReceiver::RegisterZeroOverwritten> {
 public:
  // What a receiver product id selects: how many devices pair to it and the wireless
  // protocol type its connection notifications carry.
  struct Kind {
    int slot_count;
    int protocol_type;
  };
  // The kind of a receiver product id; none for any other product.
  static std::optional<Kind> kind_of(uint16_t pid);

  // Register 0x00, parameter byte 1.
  static constexpr Byte kWirelessNotifications = 0x01;
  static constexpr Byte kSoftwarePresent = 0x08;
  // How many times an enumeration asks for the arrival replay before it settles for what
  // arrived.
  static constexpr int kEnumerationAttempts = 3;

  TesselBus(int slot_count, int protocol_type, std::weak_ptr<IDeviceManager> manager,
            std::shared_ptr<IHardwareDevice> receiver);
  ~TesselBus() override;

  // ---- IHardwareBus ----
  // The devices paired now: the receiver replays their arrivals. Empty while the session
  // is inactive (the next change to active enumerates again).
  std::vector<std::shared_ptr<IHardwareDevice>> devices() override;

  // ---- IReceiver ----
  std::vector<std::shared_ptr<IDevice>> paired_devices() override;
  bool refresh_receiver_status() override;
  bool is_two_slot_receiver() override;
  bool open_lock() override;
  bool close_lock() override;

  // ---- IDevice ----
  // Withdraws the software-present bit this bus set.
  bool shutdown() override;

  // ---- Used by TesselDevice and QRP10Command ----
  int slot_count() const { return slot_count_; }
  int protocol_type() const { return protocol_type_; }
  // One register command to the receiver itself (device index 0xFF).
  bool register_command(Byte sub_id, Byte address, std::array<Byte, 3> params,
                        std::vector<Byte>& response);
  // Register 0x00's software-present bit, set once; cleared again by shutdown.
  bool set_software_present();
  bool clear_software_present();
  // Marks the slot as configured by host software in register 0x03.
  bool set_slot_configured(int slot_index);
  // Makes the bus follow the writes of the receiver's transport (for paired devices whose
  // own Write events somebody wants).
  bool subscribe_transport_writes();

  // ---- State, for diagnostics and tests ----
  bool notifications_enabled() const { return notifications_enabled_.load(); }
  bool software_present() const { return software_present_.load(); }
  int connected_count() const { return connected_count_.load(); }
  std::vector<Byte> device_statuses();
  std::shared_ptr<TesselDevice> device_in_slot(int slot_index);
  static int instances();

  // ---- Event handlers ----
  void onRead(std::vector<Byte> report, bool remap_index, unsigned error, unsigned length) override;
  void onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) override;
  void onActiveChanged(bool active) override;
  void onRegisterZeroOverwritten() override;

 protected:
  // A PlugUnplug subscriber makes an active receiver send its notifications.
  bool on_subscribe(IHardwareBus::PlugUnplug* s) override;
  void on_unsubscribe(IHardwareBus::PlugUnplug* s) override;

 private:
  std::shared_ptr<TesselBus> self();
  bool valid_index(Byte device_index) const;
  bool subscribe_to_self();
  // Sets and clears bits of a short register's three parameter bytes; writes only when
  // something changes.
  bool short_register_bit_operation(Byte address, std::array<Byte, 3> set,
                                    std::array<Byte, 3> clear);
  bool enable_receiver_notifications();
  bool lock_command(Byte operation);
  // The enumeration proper, without the entry checks of devices().
  std::vector<std::shared_ptr<TesselDevice>> enumerate();
  std::vector<std::shared_ptr<TesselDevice>> occupied_slots();

  void perform_arrival(int slot_index, uint16_t product_id, bool connected, bool enumerating);
  void perform_removal(int slot_index);
  void perform_connect(int slot_index);
  void perform_disconnect(int slot_index);

  const int slot_count_;
  const int protocol_type_;

  std::mutex device_mutex_;  // slots and statuses
  std::vector<std::shared_ptr<TesselDevice>> slots_;
  std::vector<Byte> statuses_;

  std::mutex arrival_mutex_;
  std::map<int, int> arrival_counts_;  // slot index -> arrivals seen in this enumeration

  std::mutex enumeration_mutex_;  // one enumeration at a time
  std::mutex register_mutex_;     // a bit operation's get and set belong together
  std::atomic<int> connected_count_{0};
  std::atomic<bool> enumerating_{false};
  std::atomic<bool> notifications_enabled_{false};
  std::atomic<bool> software_present_{false};
  std::atomic<bool> subscribed_to_self_{false};
  std::atomic<bool> shut_down_{false};
};

}  // namespace devio
