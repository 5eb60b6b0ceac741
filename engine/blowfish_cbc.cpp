/*
 * Wraps nettle's Blowfish in a CBC mode that works in place on whole blocks, with single-block
 * encipherment beside it. create() is the only way to build one, and it refuses bad key lengths.
 */
#include "engine/blowfish_cbc.h"

#include <nettle/blowfish.h>
#include <nettle/cbc.h>

namespace engine {
namespace {

// nettle's block routines with the signature its CBC mode takes.
void encryptBlocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  blowfish_encrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

void decryptBlocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  blowfish_decrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

}  // namespace

BlowfishCbc::BlowfishCbc() : ctx_(std::make_unique<blowfish_ctx>()) {}
BlowfishCbc::~BlowfishCbc() = default;

// A 0-byte or 57-byte key returns nullptr before anything is allocated.
std::unique_ptr<BlowfishCbc> BlowfishCbc::create(std::span<const uint8_t> key) {
  if (key.size() < kBlowfishMinKeySize || key.size() > kBlowfishMaxKeySize) return nullptr;
  std::unique_ptr<BlowfishCbc> cipher(new BlowfishCbc());
  // The answer only tells whether the key is weak; the schedule is complete either way.
  (void)blowfish_set_key(cipher->ctx_.get(), key.size(), key.data());
  return cipher;
}

bool BlowfishCbc::encrypt(const Block& iv, std::span<uint8_t> data) const {
  // A 12-byte buffer fails here; a 16-byte buffer is two blocks.
  if (data.size() % kBlowfishBlockSize != 0) return false;
  // cbc_encrypt advances the chaining value it is given, so working on a copy leaves the caller's
  // iv unchanged for reuse.
  Block chain = iv;
  cbc_encrypt(ctx_.get(), encryptBlocks, kBlowfishBlockSize, chain.data(), data.size(), data.data(),
              data.data());
  return true;
}

bool BlowfishCbc::decrypt(const Block& iv, std::span<uint8_t> data) const {
  if (data.size() % kBlowfishBlockSize != 0) return false;
  Block chain = iv;
  cbc_decrypt(ctx_.get(), decryptBlocks, kBlowfishBlockSize, chain.data(), data.size(), data.data(),
              data.data());
  return true;
}

BlowfishCbc::Block BlowfishCbc::encryptBlock(const Block& block) const {
  Block out;
  blowfish_encrypt(ctx_.get(), out.size(), out.data(), block.data());
  return out;
}

}  // namespace engine
