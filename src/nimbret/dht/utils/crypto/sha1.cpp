#include "nimbret/dht/utils/crypto/sha1.h"

#include <cassert>
#include <cstdio>
#include <cstring>

SHA1::SHA1()
    : H0(0x67452301), H1(0xefcdab89), H2(0x98badcfe), H3(0x10325476), H4(0xc3d2e1f0),
      bytes(), unprocessedBytes(0), size(0) {}

SHA1::~SHA1() {
  H0 = H1 = H2 = H3 = H4 = 0;
  volatile unsigned char* p = bytes;
  for (int i = 0; i < 64; ++i) p[i] = 0;
  size = 0;
  unprocessedBytes = 0;
}

Uint32 SHA1::lrot(Uint32 x, int bits) {
  return bits == 0 ? x : (x << bits) | (x >> (32 - bits));
}

void SHA1::storeBigEndianUint32(unsigned char* byte, Uint32 num) {
  assert(byte);
  byte[0] = static_cast<unsigned char>(num >> 24);
  byte[1] = static_cast<unsigned char>(num >> 16);
  byte[2] = static_cast<unsigned char>(num >> 8);
  byte[3] = static_cast<unsigned char>(num);
}

void SHA1::addBytes(const char* data, int num) {
  assert(data);
  if (num <= 0) return;
  size += static_cast<Uint32>(num);
  while (num > 0) {
    int needed = 64 - unprocessedBytes;
    assert(needed > 0);
    int toCopy = num < needed ? num : needed;
    std::memcpy(bytes + unprocessedBytes, data, static_cast<size_t>(toCopy));
    num -= toCopy;
    data += toCopy;
    unprocessedBytes += toCopy;
    if (unprocessedBytes == 64) process();
  }
}

void SHA1::process() {
  assert(unprocessedBytes == 64);
  Uint32 w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = (static_cast<Uint32>(bytes[t * 4]) << 24) | (static_cast<Uint32>(bytes[t * 4 + 1]) << 16) |
           (static_cast<Uint32>(bytes[t * 4 + 2]) << 8) | static_cast<Uint32>(bytes[t * 4 + 3]);
  }
  for (int t = 16; t < 80; ++t) w[t] = lrot(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  Uint32 a = H0, b = H1, c = H2, d = H3, e = H4;
  // One loop per group of 20 rounds keeps the round function out of the
  // inner loop's branches.
  auto round = [&](Uint32 f, Uint32 k, Uint32 word) {
    Uint32 temp = lrot(a, 5) + f + e + word + k;
    e = d;
    d = c;
    c = lrot(b, 30);
    b = a;
    a = temp;
  };
  for (int t = 0; t < 20; ++t) round((b & c) | (~b & d), 0x5a827999, w[t]);
  for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ed9eba1, w[t]);
  for (int t = 40; t < 60; ++t) round((b & c) | (b & d) | (c & d), 0x8f1bbcdc, w[t]);
  for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xca62c1d6, w[t]);
  H0 += a;
  H1 += b;
  H2 += c;
  H3 += d;
  H4 += e;
  unprocessedBytes = 0;
}

std::unique_ptr<unsigned char[]> SHA1::getDigest() {
  // Message length in bits, taken before any padding is added.
  Uint32 totalBitsL = size << 3;
  Uint32 totalBitsH = size >> 29;

  const char marker = static_cast<char>(0x80);
  addBytes(&marker, 1);
  char footer[64] = {0};
  if (unprocessedBytes > 56) addBytes(footer, 64 - unprocessedBytes);
  assert(unprocessedBytes <= 56);
  int neededZeros = 56 - unprocessedBytes;
  storeBigEndianUint32(reinterpret_cast<unsigned char*>(footer) + neededZeros, totalBitsH);
  storeBigEndianUint32(reinterpret_cast<unsigned char*>(footer) + neededZeros + 4, totalBitsL);
  addBytes(footer, neededZeros + 8);

  std::unique_ptr<unsigned char[]> digest(new unsigned char[kDigestLength]);
  storeBigEndianUint32(digest.get(), H0);
  storeBigEndianUint32(digest.get() + 4, H1);
  storeBigEndianUint32(digest.get() + 8, H2);
  storeBigEndianUint32(digest.get() + 12, H3);
  storeBigEndianUint32(digest.get() + 16, H4);
  return digest;
}

std::string SHA1::hexPrinter(const unsigned char* c, int l) {
  assert(c);
  assert(l > 0);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(static_cast<size_t>(l) * 2);
  for (int i = 0; i < l; ++i) {
    text += kHex[c[i] >> 4];
    text += kHex[c[i] & 0x0f];
  }
  return text;
}

namespace {

// 2^exponent as a double: exact for 0 <= exponent <= 1023, infinity above.
double power_of_two(int exponent) {
  uint64_t bits = static_cast<uint64_t>(exponent > 1023 ? 2047 : exponent + 1023) << 52;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The remainder of a non-negative, finite double by `modulus`, truncated to
// an integer: what fmod followed by a conversion to unsigned gives, computed
// exactly in integers (so the node needs no maths library).
Uint32 truncated_remainder(double x, Uint32 modulus) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) return 0;  // zero, below one, or not finite
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int shift = biased - 1075;  // x = mantissa * 2^shift
  if (shift <= -64) return 0;
  if (shift < 0) return static_cast<Uint32>((mantissa >> -shift) % modulus);
  uint64_t result = mantissa % modulus;
  for (int i = 0; i < shift; ++i) result = (result * 2) % modulus;
  return static_cast<Uint32>(result);
}

}  // namespace

unsigned int SHA1::shaToInteger(const unsigned char* c, int l, unsigned int spacesize) {
  assert(c);
  assert(l > 0);
  double result = 0.0;
  for (int i = 0; i < l; ++i) {
    int degree = 2 * (l - i);
    // "%x" writes a byte below 0x10 as one digit, which then carries the
    // weight of a high digit; the low digit is 0 in that case.
    unsigned hi = c[i] < 0x10 ? c[i] : static_cast<unsigned>(c[i] >> 4);
    unsigned lo = c[i] < 0x10 ? 0u : static_cast<unsigned>(c[i] & 0x0f);
    // Powers of 16 are exact in double; each sum is rounded on its own.
    result = result + static_cast<double>(hi) * power_of_two(4 * degree);
    result = result + static_cast<double>(lo) * power_of_two(4 * (degree - 1));
  }
  return truncated_remainder(result, static_cast<Uint32>(spacesize + 1));
}

namespace {

std::unique_ptr<unsigned char[]> digest_of(const std::string& str) {
  SHA1 hasher;
  const char* text = str.c_str();  // hashed as a C string: up to the first NUL
  hasher.addBytes(text, static_cast<int>(std::strlen(text)));
  return hasher.getDigest();
}

}  // namespace

unsigned int getIntSHA1(const std::string& str, unsigned int spacesize) {
  auto digest = digest_of(str);
  const unsigned int ringSize = 1u << spacesize;
  return SHA1::shaToInteger(digest.get(), SHA1::kDigestLength, ringSize);
}

std::string getHexSHA1(const std::string& str) {
  auto digest = digest_of(str);
  return SHA1::hexPrinter(digest.get(), SHA1::kDigestLength);
}
