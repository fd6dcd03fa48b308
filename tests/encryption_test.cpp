// AES-256-CBC value encryption: lengths, round trips of any length, the
// unchanged ciphertext format and failure reports.
#include "nimbret/utils/encryption/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace ENC = NIMBRET::UTILS::ENCRYPTION;

namespace {

// The key is 32 bytes for AES-256 and the IV 16 bytes for CBC; set_key_and_iv takes only these
// exact lengths, as OnlyExactLengthsAreTaken checks.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kIv = "fedcba9876543210";

class EncryptionTest : public ::testing::Test {
 protected:
  // The key is module-wide state that AnotherKeyDoesNotDecrypt replaces, so each test installs it
  // again and the order of tests does not matter.
  void SetUp() override { ASSERT_TRUE(ENC::set_key_and_iv(kKey, kIv)); }
};

// A value of `n` printable bytes that differ along the value.
std::string value_of(std::size_t n) {
  std::string v;
  // Bytes cycle from '!' to 'z' and are never zero, so no value is cut short at a zero byte.
  for (std::size_t i = 0; i < n; ++i) v += static_cast<char>('!' + i % 90);
  return v;
}

// AES-256-CBC computed here with EVP directly, independent of the module.
std::string reference_ciphertext(const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds at most one 16-byte block, so 16 extra bytes hold everything Update and Final
  // write.
  std::vector<unsigned char> out(plain.size() + 16);
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                     reinterpret_cast<const unsigned char*>(kIv.data()));
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len + fin));
}

TEST_F(EncryptionTest, RoundTripsAndLengths) {
  struct Case { std::size_t plain, cipher; };
  // Padding always adds 1 to 16 bytes: 15 becomes 16, 16 needs a whole extra block and gives 32,
  // and 1000 (62 blocks and 8 bytes) gives 63 blocks, 1008.
  const Case cases[] = {{0, 16}, {15, 16}, {16, 32}, {127, 128}, {128, 144}, {1000, 1008}};
  for (const auto& c : cases) {
    const std::string v = value_of(c.plain);
    const std::string e = ENC::encrypt_text(v);
    EXPECT_EQ(c.cipher, e.size()) << c.plain;
    EXPECT_EQ(v, ENC::decrypt_text(e)) << c.plain;
  }
}

TEST_F(EncryptionTest, FormatMatchesPlainEvp) {
  for (std::size_t n : {0u, 5u, 127u, 1000u}) {
    EXPECT_EQ(reference_ciphertext(value_of(n)), ENC::encrypt_text(value_of(n))) << n;
  }
}

TEST_F(EncryptionTest, EqualValuesGiveEqualCiphertexts) {
  // With a fixed IV the encryption is deterministic, so equal values give equal ciphertexts and
  // different ones differ.
  EXPECT_EQ(ENC::encrypt_text("same value"), ENC::encrypt_text("same value"));
  EXPECT_NE(ENC::encrypt_text("same value"), ENC::encrypt_text("other value"));
}

TEST_F(EncryptionTest, PlaintextEndsAtItsFirstZeroByte) {
  EXPECT_EQ(ENC::encrypt_text("abc"), ENC::encrypt_text(std::string("abc\0def", 7)));
}

TEST_F(EncryptionTest, CiphertextsWithAwkwardBytesRoundTrip) {
  // Search values until each awkward byte shows up in some ciphertext.
  for (char awkward : {'\0', ' ', '\n', '\t'}) {
    bool seen = false;
    // Decryption must take the whole ciphertext even when it holds a zero byte or whitespace,
    // unlike a plaintext, which ends at its first zero byte.
    for (int i = 0; i < 5000 && !seen; ++i) {
      const std::string v = "value" + std::to_string(i);
      const std::string e = ENC::encrypt_text(v);
      if (e.find(awkward) == std::string::npos) continue;
      seen = true;
      EXPECT_EQ(v, ENC::decrypt_text(e)) << v;
    }
    EXPECT_TRUE(seen) << static_cast<int>(awkward);
  }
}

TEST_F(EncryptionTest, BadCiphertextReportsAndYieldsEmpty) {
  // The 15- and 3-byte inputs are not a whole number of blocks, the empty string has no block at
  // all, and 32 printable bytes are not a ciphertext made with this key; each must give an empty
  // result and write a report to stderr.
  const std::string cases[] = {value_of(15), std::string(), "abc", value_of(32)};
  for (const auto& data : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ("", ENC::decrypt_text(data)) << data;
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty()) << data;
  }
}

TEST_F(EncryptionTest, AnotherKeyDoesNotDecrypt) {
  const std::string e = ENC::encrypt_text("secret");
  ASSERT_TRUE(ENC::set_key_and_iv("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", kIv));
  // Stderr is captured only to keep any report from the wrong key quiet; its content is not
  // checked.
  testing::internal::CaptureStderr();
  EXPECT_NE("secret", ENC::decrypt_text(e));
  testing::internal::GetCapturedStderr();
}

TEST(EncryptionKey, OnlyExactLengthsAreTaken) {
  EXPECT_FALSE(ENC::set_key_and_iv(kKey.substr(1), kIv));
  EXPECT_FALSE(ENC::set_key_and_iv(kKey + "x", kIv));
  EXPECT_FALSE(ENC::set_key_and_iv(kKey, kIv.substr(1)));
  EXPECT_FALSE(ENC::set_key_and_iv(kKey, kIv + "x"));
  // Besides checking the exact lengths, this last call puts kKey back in place.
  EXPECT_TRUE(ENC::set_key_and_iv(kKey, kIv));
}

}  // namespace
