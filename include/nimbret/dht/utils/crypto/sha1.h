// SHA-1 (FIPS 180-1), computed incrementally, and the mapping from a digest
// to a ring identifier. Every peer must compute identifiers bit for bit
// alike, so the mapping follows one fixed sequence of double operations.
#ifndef NIMBRET_DHT_UTILS_CRYPTO_SHA1_H
#define NIMBRET_DHT_UTILS_CRYPTO_SHA1_H

#include <cstdint>
#include <memory>
#include <string>

typedef uint32_t Uint32;

class SHA1 {
 public:
  static constexpr int kDigestLength = 20;

  SHA1();
  // Wipes the state before the object goes away.
  ~SHA1();

  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;

  void addBytes(const char* data, int num);
  // Finishes the message; one object yields one digest.
  std::unique_ptr<unsigned char[]> getDigest();

  static Uint32 lrot(Uint32 x, int bits);
  static void storeBigEndianUint32(unsigned char* byte, Uint32 num);
  // Lowercase hexadecimal text of `l` bytes.
  static std::string hexPrinter(const unsigned char* c, int l);
  // Ring identifier of a digest: the bytes read as "%x" digit pairs, summed
  // in doubles rounding after every addition, then fmod by spacesize + 1.
  static unsigned int shaToInteger(const unsigned char* c, int l, unsigned int spacesize);

 private:
  void process();

  Uint32 H0, H1, H2, H3, H4;
  unsigned char bytes[64];
  int unprocessedBytes;
  Uint32 size;
};

// Ring identifier (0 to 2^spacesize inclusive) of a text, hashed up to its
// first NUL byte. The overlay node's getIntSHA1 and getHexSHA1 call these.
unsigned int getIntSHA1(const std::string& str, unsigned int spacesize = 9);
// Lowercase hexadecimal SHA-1 digest of a text, hashed up to its first NUL.
std::string getHexSHA1(const std::string& str);

#endif  // NIMBRET_DHT_UTILS_CRYPTO_SHA1_H
