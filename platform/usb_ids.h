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
inline constexpr uint16_t kMouseBlePid = 0xA7E2;         // the mouse on Bluetooth LE

inline constexpr uint16_t kReceiverPid = 0xA7E8;  // the mouse's receiver (kind D)
inline constexpr uint16_t kReceiverKindD2 = 0xA7E9;
inline constexpr uint16_t kReceiverKindD3 = 0xA7EA;
inline constexpr uint16_t kReceiverKindA = 0xA7EB;
inline constexpr uint16_t kReceiverKindB = 0xA7EC;
inline constexpr uint16_t kReceiverKindC = 0xA7ED;
inline constexpr uint16_t kReceiverBootloaderPid = 0xA7EF;

// The receiver engine's other bootloader products, named by the update protocol their
// bootloader speaks (the engine chooses it by product id).
inline constexpr uint16_t kBootloaderGoldiePid = 0xA80A;      // as the Tessaro receiver's
inline constexpr uint16_t kBootloaderPureHidPid = 0xA80B;     // page erase, one line per write
inline constexpr uint16_t kBootloaderDuckyPid = 0xA80C;       // RAM buffer
inline constexpr uint16_t kBootloaderDucky2Pid = 0xA80D;      // RAM buffer
inline constexpr uint16_t kBootloaderNoProtocolPid = 0xA80E;  // none the engine speaks

// The six receiver product ids, for filters that only ask "is this a receiver".
inline constexpr uint16_t kReceiverPids[] = {kReceiverKindA, kReceiverKindB,  kReceiverKindC,
                                             kReceiverPid,   kReceiverKindD2, kReceiverKindD3};

constexpr bool isReceiverPid(uint16_t pid) {
  for (uint16_t p : kReceiverPids) {
    if (p == pid) return true;
  }
  return false;
}

// ---- The receiver update engine's product table ----
// Kind selects the receiver object made for a vendor collection: 0 Corvell; 2, 3 and 10
// Trine (the kind is its family code); 4 Rova; 9 Rova gaming (the Arvex Tessaro's receiver);
// 8 a product in bootloader mode, of which only the bootloader collection is used. The mask
// names the channel slots (bit n: slot n) that must hold an open collection before the
// receiver starts.
struct EngineProduct {
  uint16_t productId;
  uint8_t kind;
  uint8_t requiredCollections;
};

inline constexpr EngineProduct kEngineProducts[] = {
    {0xA800, 0, 1},  // Corvell
    {0xA801, 2, 3},
    {0xA802, 2, 3},
    {0xA803, 2, 3},
    {0xA804, 2, 3},  // Trine, family 2
    // Trine, family 3. The fourth product's mask would be 11 by the original table, whose
    // bit 3 names no slot, so that receiver would never start: it takes 3 like the others.
    {0xA805, 3, 3},
    {0xA806, 3, 3},
    {0xA807, 3, 3},
    {0xA808, 3, 3},
    {0xA809, 4, 3},                  // Rova
    {kReceiverBootloaderPid, 8, 0},  // the Tessaro receiver's bootloader
    {kBootloaderGoldiePid, 8, 0},
    {kBootloaderPureHidPid, 8, 0},
    {kBootloaderDuckyPid, 8, 0},
    {kBootloaderDucky2Pid, 8, 0},
    {kBootloaderNoProtocolPid, 8, 0},
    {kReceiverPid, 9, 3},  // Rova gaming: the Tessaro's receiver
    {0xA80F, 9, 3},
    {0xA810, 9, 3},
    {0xA811, 9, 3},
    {0xA812, 9, 3},
    {0xA813, 10, 3},  // Trine ROM
};

// The engine's entry for a product id; nullptr when the engine does not know it.
constexpr const EngineProduct* engineProduct(uint16_t pid) {
  for (const EngineProduct& p : kEngineProducts) {
    if (p.productId == pid) return &p;
  }
  return nullptr;
}

}  // namespace platform::usb_ids
