// Value encryption: AES-256-CBC with PKCS#7 padding through OpenSSL's EVP
// interface, under one process-wide key and initialisation vector.
//
// The key and vector are set once at start-up, before the console runs and
// before any other thread uses this module; afterwards they are only read.
// The same vector serves every value, so equal values give equal
// ciphertexts. Failures print OpenSSL's error queue to standard error and
// yield 0 bytes or the empty string.
#ifndef NIMBRET_UTILS_ENCRYPTION_ENCRYPTION_H
#define NIMBRET_UTILS_ENCRYPTION_ENCRYPTION_H

#include <cstddef>
#include <string>

namespace NIMBRET {
namespace UTILS {
namespace ENCRYPTION {

constexpr std::size_t kKeySize = 32;  // AES-256
constexpr std::size_t kIvSize = 16;   // one AES block

// Takes the bytes of `key` and `iv` as they are (no decoding, no key
// derivation). False, and nothing changed, unless they are exactly
// kKeySize and kIvSize bytes long.
bool set_key_and_iv(const std::string& key, const std::string& iv);
// Whether set_key_and_iv has succeeded; without it every *_text call fails.
bool has_key();

// Encrypts `plaintext_len` bytes into `ciphertext`, which must hold
// plaintext_len + 16 bytes. Returns the ciphertext length, or 0 on failure.
int encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* ciphertext);
// Decrypts `ciphertext_len` bytes into `plaintext`, which must hold
// ciphertext_len + 16 bytes. Returns the plaintext length, or 0 on failure
// (a length that is not a multiple of 16, or wrong padding).
int decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* plaintext);

// The raw ciphertext (any byte values) of `value` up to its first zero
// byte, 16 * (n / 16 + 1) bytes for n plaintext bytes; empty on failure.
std::string encrypt_text(std::string value);
// The plaintext of all bytes of `data`, up to its first zero byte; empty on
// failure.
std::string decrypt_text(std::string data);

}  // namespace ENCRYPTION
}  // namespace UTILS
}  // namespace NIMBRET

#endif  // NIMBRET_UTILS_ENCRYPTION_ENCRYPTION_H
