// Blowfish in CBC mode, as the enciphered firmware metafiles use it.
//
// A block is eight bytes taken as two big-endian 32-bit words (left word first), which is
// the byte order of the published test vectors. The cipher itself is nettle's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct blowfish_ctx;

namespace engine {

inline constexpr size_t kBlowfishBlockSize = 8;
inline constexpr size_t kBlowfishMinKeySize = 1;
inline constexpr size_t kBlowfishMaxKeySize = 56;

inline constexpr char kBlowfishBadKeyLength[] = "Invalid key length used to initialize BlowFish.";
inline constexpr char kBlowfishBadBufferSize[] =
    "Invalid buffer size was passed to a Blowfish encryption or decryption routine.";

class BlowfishCbc {
 public:
  using Block = std::array<uint8_t, kBlowfishBlockSize>;

  // A key of 1 to 56 bytes; nullptr for any other length (kBlowfishBadKeyLength). Keys that
  // Blowfish counts as weak are used as they are.
  static std::unique_ptr<BlowfishCbc> create(std::span<const uint8_t> key);
  ~BlowfishCbc();
  BlowfishCbc(const BlowfishCbc&) = delete;
  BlowfishCbc& operator=(const BlowfishCbc&) = delete;

  // Enciphers or deciphers `data` in place, chained from `iv`. False, with `data`
  // untouched, when its length is not a multiple of the block size (kBlowfishBadBufferSize).
  bool encrypt(const Block& iv, std::span<uint8_t> data) const;
  bool decrypt(const Block& iv, std::span<uint8_t> data) const;

  // One block on its own (no chaining).
  Block encryptBlock(const Block& block) const;

 private:
  BlowfishCbc();
  std::unique_ptr<blowfish_ctx> ctx_;
};

}  // namespace engine
