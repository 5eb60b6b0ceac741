// A wireless receiver as the application sees it: the devices paired to it, their status
// bytes, and the pairing lock. The receiver bus implements it; a device behind a receiver
// hands it out through IDevice::receiver().
#pragma once

#include <memory>
#include <vector>

namespace devio {

class IDevice;

class IReceiver {
 public:
  class LockingChange {
   public:
    // The pairing lock opened or closed: lock_state and error are the receiver's own
    // bytes (bit 0 of lock_state set: open).
    virtual void onLockingChange(std::shared_ptr<IDevice> /*receiver*/, int /*lock_state*/,
                                 int /*error*/) {}
    virtual ~LockingChange() = default;
  };

  class RegisterZeroOverwritten {
   public:
    // Another program wrote the receiver's notification register.
    virtual void onRegisterZeroOverwritten() {}
    virtual ~RegisterZeroOverwritten() = default;
  };

  virtual ~IReceiver() = default;
  // The devices the manager holds for this receiver's slots (empty once the manager is
  // gone).
  virtual std::vector<std::shared_ptr<IDevice>> paired_devices() = 0;
  // Reads every slot's status byte and hands it to the slot's device.
  virtual bool refresh_receiver_status() = 0;
  virtual bool is_two_slot_receiver() = 0;
  virtual bool open_lock() = 0;
  virtual bool close_lock() = 0;
  virtual bool receiver_query(int /*what*/) { return true; }
};

}  // namespace devio
