// AES-256-CBC value encryption. Buffers are sized from each input (input
// plus one block), so values of any length fit; the ciphertext format is
// the plain EVP output, so short values encrypt exactly as they always have.
#include "nimbret/utils/encryption/encryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace NIMBRET {
namespace UTILS {
namespace ENCRYPTION {

namespace {

// Room EVP may add to an input: PKCS#7 padding, or a held-back block.
constexpr int kBlockSize = 16;

// The process-wide key and vector. Written only by set_key_and_iv at
// start-up, before other threads use this module; never printed.
struct KeyHolder {
  std::array<unsigned char, kKeySize> key{};
  std::array<unsigned char, kIvSize> iv{};
  bool set = false;
};

KeyHolder& holder() {
  static KeyHolder h;
  return h;
}

// Reports a failure and releases the context; always 0.
int fail(EVP_CIPHER_CTX* ctx) {
  ERR_print_errors_fp(stderr);
  if (ctx != nullptr) EVP_CIPHER_CTX_free(ctx);
  return 0;
}

// Whether an input of `length` bytes plus one block still fits an int.
bool fits_int(std::size_t length) { return length <= static_cast<std::size_t>(INT_MAX - kBlockSize); }

void report_no_key() { std::fputs("encryption: no key and initialisation vector set\n", stderr); }

void report_too_long() { std::fputs("encryption: input too long\n", stderr); }

}  // namespace

bool set_key_and_iv(const std::string& key, const std::string& iv) {
  if (key.size() != kKeySize || iv.size() != kIvSize) return false;
  KeyHolder& h = holder();
  std::memcpy(h.key.data(), key.data(), kKeySize);
  std::memcpy(h.iv.data(), iv.data(), kIvSize);
  h.set = true;
  return true;
}

bool has_key() { return holder().set; }

int encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* ciphertext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return fail(ctx);
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1) return fail(ctx);
  int len = 0;
  if (EVP_EncryptUpdate(ctx, ciphertext, &len, plaintext, plaintext_len) != 1) return fail(ctx);
  int total = len;
  if (EVP_EncryptFinal_ex(ctx, ciphertext + total, &len) != 1) return fail(ctx);
  total += len;
  EVP_CIPHER_CTX_free(ctx);
  return total;
}

int decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return fail(ctx);
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1) return fail(ctx);
  int len = 0;
  if (EVP_DecryptUpdate(ctx, plaintext, &len, ciphertext, ciphertext_len) != 1) return fail(ctx);
  int total = len;
  if (EVP_DecryptFinal_ex(ctx, plaintext + total, &len) != 1) return fail(ctx);
  total += len;
  EVP_CIPHER_CTX_free(ctx);
  return total;
}

std::string encrypt_text(std::string value) {
  const KeyHolder& h = holder();
  if (!h.set) {
    report_no_key();
    return std::string();
  }
  const std::size_t length = std::strlen(value.c_str());  // up to the first zero byte
  if (!fits_int(length)) {
    report_too_long();
    return std::string();
  }
  std::vector<unsigned char> buffer(length + kBlockSize);
  int n = encrypt(reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(length),
                  h.key.data(), h.iv.data(), buffer.data());
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
}

std::string decrypt_text(std::string data) {
  const KeyHolder& h = holder();
  if (!h.set) {
    report_no_key();
    return std::string();
  }
  if (!fits_int(data.size())) {
    report_too_long();
    return std::string();
  }
  std::vector<unsigned char> buffer(data.size() + kBlockSize + 1);  // + 1: the terminating zero
  int n = decrypt(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
                  h.key.data(), h.iv.data(), buffer.data());
  buffer[static_cast<std::size_t>(n)] = 0;
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

}  // namespace ENCRYPTION
}  // namespace UTILS
}  // namespace NIMBRET
