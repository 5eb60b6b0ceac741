// USB identities of the Arvex hardware. These are placeholders under the community vendor
// id 0x1209 until the real ones are known; every component takes them from here so that
// swapping them is a one-file change.
//
// Receiver kinds (slot count, wireless protocol type):
//   kind A (6 slots, protocol 4):  kReceiverKindA
//   kind B (2 slots, protocol 4):  kReceiverKindB
//   kind C (2 slots, protocol 10): kReceiverKindC
//   kind D (1 slot, protocol 12):  kReceiverPid (the Arvex Tessaro's receiver),
//                                  kReceiverKindD2, kReceiverKindD3
#pragma once

#include <cstdint>

namespace platform::usb_ids {

inline constexpr uint16_t kVendorId = 0x1209;

inline constexpr uint16_t kMousePid = 0xA7E0;            // the mouse in normal mode
inline constexpr uint16_t kMouseBootloaderPid = 0xA7E1;  // the mouse in its bootloader

inline constexpr uint16_t kReceiverPid = 0xA7E8;  // the mouse's receiver (kind D)
inline constexpr uint16_t kReceiverKindD2 = 0xA7E9;
inline constexpr uint16_t kReceiverKindD3 = 0xA7EA;
inline constexpr uint16_t kReceiverKindA = 0xA7EB;
inline constexpr uint16_t kReceiverKindB = 0xA7EC;
inline constexpr uint16_t kReceiverKindC = 0xA7ED;
inline constexpr uint16_t kReceiverBootloaderPid = 0xA7EF;

// The six receiver product ids, for filters that only ask "is this a receiver".
inline constexpr uint16_t kReceiverPids[] = {kReceiverKindA, kReceiverKindB,  kReceiverKindC,
                                             kReceiverPid,   kReceiverKindD2, kReceiverKindD3};

constexpr bool isReceiverPid(uint16_t pid) {
  for (uint16_t p : kReceiverPids) {
    if (p == pid) return true;
  }
  return false;
}

}  // namespace platform::usb_ids
