/*
 * Checks BlowfishCbc against fixed single-block vectors, against a series that enciphers one plain
 * text under keys of 1 to 24 bytes, and against one chained vector. It then checks that bad key
 * lengths and inputs that are not whole blocks are refused. Vectors are kept as hex text and
 * turned into bytes by unhex or into fixed blocks by block. create returns null for a key it
 * refuses, and encrypt and decrypt work on the buffer in place and report success as a bool.
 */
#include "engine/blowfish_cbc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using engine::BlowfishCbc;

// Reads two hex digits per byte from the start, so "0AFF" gives {0x0A, 0xFF}. A trailing odd digit
// is ignored, and std::stoul throws on text that is not hex.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Starts from a zero-filled Block and copies the decoded bytes over its front, so text shorter
// than a block leaves the remaining bytes zero.
BlowfishCbc::Block block(const std::string& text) {
  BlowfishCbc::Block b{};
  const std::vector<uint8_t> bytes = unhex(text);
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

// Eric Young's published Blowfish test vectors: key, plain text, cipher text.
struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

const EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
};

// The same set's variable key lengths: the first n bytes of one key, one plain text.
const char kSetKeyKey[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
const char kSetKeyPlain[] = "FEDCBA9876543210";
// Entry n - 1 is the cipher text under a key made of the first n of the 24 bytes of kSetKeyKey, so
// the 24 entries cover key lengths 1 to 24.
const char* const kSetKeyCipher[] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
    "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
    "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
    "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
    "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

TEST(BlowfishCbc, PublishedBlockVectors) {
  for (const EcbVector& v : kEcbVectors) {
    auto cipher = BlowfishCbc::create(unhex(v.key));
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(cipher->encryptBlock(block(v.plain)), block(v.cipher)) << "key " << v.key;
    // A single block chained from a zero vector is the block on its own.
    std::vector<uint8_t> data = unhex(v.cipher);
    ASSERT_TRUE(cipher->decrypt(BlowfishCbc::Block{}, data));
    EXPECT_EQ(data, unhex(v.plain)) << "key " << v.key;
  }
  const std::vector<uint8_t> longKey = unhex(kSetKeyKey);
  for (size_t n = 1; n <= longKey.size(); ++n) {
    // Passes only the first n bytes of the long key as the key.
    auto cipher = BlowfishCbc::create({longKey.data(), n});
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(cipher->encryptBlock(block(kSetKeyPlain)), block(kSetKeyCipher[n - 1]))
        << n << "-byte key";
  }
}

TEST(BlowfishCbc, PublishedCbcVector) {
  auto cipher = BlowfishCbc::create(unhex("0123456789ABCDEFF0E1D2C3B4A59687"));
  ASSERT_NE(cipher, nullptr);
  const BlowfishCbc::Block iv = block("FEDCBA9876543210");
  // "7654321 Now is the time for " and its NUL, zero-filled to four blocks.
  const std::vector<uint8_t> plain =
      unhex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
  const std::vector<uint8_t> expected =
      unhex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");

  std::vector<uint8_t> data = plain;
  // encrypt chains from iv over the whole buffer in place. Decrypting the result with the same iv
  // must give back the zero-filled plain text.
  ASSERT_TRUE(cipher->encrypt(iv, data));
  EXPECT_EQ(data, expected);
  ASSERT_TRUE(cipher->decrypt(iv, data));
  EXPECT_EQ(data, plain);
}

TEST(BlowfishCbc, RefusesBadKeyLengthsAndPartialBlocks) {
  // Zero bytes and 57 bytes are refused, while 56 bytes of the same fill are accepted, so 56 is
  // the longest key taken here.
  const std::vector<uint8_t> key(57, 0x5A);
  EXPECT_EQ(BlowfishCbc::create({key.data(), 0}), nullptr);
  EXPECT_EQ(BlowfishCbc::create(key), nullptr);
  auto cipher = BlowfishCbc::create({key.data(), 56});
  ASSERT_NE(cipher, nullptr);

  // Fifteen bytes is one short of two 8-byte blocks. Both directions return false, and the next
  // check shows the buffer comes back unchanged.
  std::vector<uint8_t> data(15, 0x11);
  EXPECT_FALSE(cipher->encrypt(BlowfishCbc::Block{}, data));
  EXPECT_FALSE(cipher->decrypt(BlowfishCbc::Block{}, data));
  EXPECT_EQ(data, std::vector<uint8_t>(15, 0x11));
  std::vector<uint8_t> empty;
  // Zero bytes is a whole number of blocks, so decrypting an empty buffer succeeds.
  EXPECT_TRUE(cipher->decrypt(BlowfishCbc::Block{}, empty));
}

}  // namespace
