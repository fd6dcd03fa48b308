// SHA-1 digests and ring identifiers. Every peer must agree bit for bit.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "nimbret/dht/utils/crypto/sha1.h"

namespace {

// The message is hashed in the given piece sizes and then the rest; pieces must sum to at most the
// message size. For 130 bytes with {1, 63}, addBytes gets 1, 63, then 66 bytes.
std::string our_hex(const std::string& message, const std::vector<int>& pieces = {}) {
  SHA1 h;
  std::size_t at = 0;
  for (int p : pieces) {
    h.addBytes(message.data() + at, p);
    at += static_cast<std::size_t>(p);
  }
  h.addBytes(message.data() + at, static_cast<int>(message.size() - at));
  auto digest = h.getDigest();
  return SHA1::hexPrinter(digest.get(), 20);
}

std::string openssl_hex(const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The one-shot OpenSSL digest is the reference every result here is compared to.
  EVP_Digest(message.data(), message.size(), digest, &len, EVP_sha1(), nullptr);
  return SHA1::hexPrinter(digest, static_cast<int>(len));
}

TEST(Sha1, StandardVectors) {
  struct Case { std::string message, hex; };
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hex, our_hex(c.message)) << c.message.size();
}

TEST(Sha1, BlockBoundariesAndSplitsMatchOpenSsl) {
  // 55 bytes plus the 0x80 marker and the 8-byte length fill one 64-byte block exactly, while 56
  // forces a second block; the other lengths probe the same edge one and two blocks later.
  for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    std::string m(len, 'x');
    for (std::size_t i = 0; i < len; ++i) m[i] = static_cast<char>(i * 7 + 1);
    EXPECT_EQ(openssl_hex(m), our_hex(m)) << len;
  }
  std::string m(130, 'q');
  const std::string whole = our_hex(m);
  // Zero-length pieces and pieces that end just before, at or after a 64-byte boundary must not
  // change the digest.
  const std::vector<std::vector<int>> splits = {{1, 63}, {64, 1}, {65}, {0, 0, 3}, {1, 1, 1, 1, 60, 4}};
  for (const auto& s : splits) EXPECT_EQ(whole, our_hex(m, s));
}

TEST(Sha1, RandomMessagesMatchOpenSsl) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 600; ++round) {
    std::string m(rng() % 301, '\0');
    for (auto& c : m) c = static_cast<char>(rng());
    std::vector<int> pieces;
    // The loop stops when no bytes are left or a coin flip fails, and each piece is at most what
    // is left, so the pieces never exceed the message.
    for (std::size_t left = m.size(); left > 0 && rng() % 2;) {
      int p = static_cast<int>(rng() % (left + 1));
      pieces.push_back(p);
      left -= static_cast<std::size_t>(p);
    }
    ASSERT_EQ(openssl_hex(m), our_hex(m, pieces)) << m.size();
  }
}

TEST(Sha1, HexPrinterWritesTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0x10, 0xff};
  EXPECT_EQ("000f10ff", SHA1::hexPrinter(bytes, 4));
  // The top bit of 0xC0000000 wraps round to bit 0 when rotated left by 1.
  EXPECT_EQ(0x80000001u, SHA1::lrot(0xC0000000u, 1));
  EXPECT_EQ(0x80u, SHA1::lrot(1, 7));
  EXPECT_EQ(0x12345678u, SHA1::lrot(0x12345678u, 0));
}

TEST(RingIdentifier, KnownTexts) {
  // Values computed independently with Python's float (IEEE double) arithmetic.
  struct Case { std::string text; unsigned id; };
  const Case cases[] = {
      {"abc", 229}, {"", 505}, {"key363", 512}, {"key6", 0},
      {"localhost12345", 28}, {"192.168.1.108080", 157}, {"key1", 244},
      {"hello world", 166}, {std::string(100, 'a'), 83},
      {std::string("key1\0tail", 9), 244},  // hashed up to the first NUL
  };
  for (const auto& c : cases) EXPECT_EQ(c.id, getIntSHA1(c.text)) << c.text;
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", getHexSHA1("abc"));
  EXPECT_EQ(getHexSHA1("key1"), getHexSHA1(std::string("key1\0x", 6)));
}

TEST(RingIdentifier, LoopbackAddressWithPorts) {
  struct Case { int port; unsigned id; };
  const Case cases[] = {{1, 322}, {80, 161}, {8080, 503}, {12345, 10}, {12346, 266}, {12347, 59},
                        {12348, 401}, {20000, 325}, {30001, 254}, {40000, 236}, {50000, 438},
                        {65535, 178}};
  for (const auto& c : cases) EXPECT_EQ(c.id, getIntSHA1("127.0.0.1" + std::to_string(c.port))) << c.port;
  // Every 97th port checks that identifiers stay within 0..512.
  for (int port = 1; port < 65536; port += 97) EXPECT_LE(getIntSHA1("127.0.0.1" + std::to_string(port)), 512u);
}

// Every identifier of two large sets of texts, folded into one FNV-1a value
// recorded on x86-64: an aarch64 (or any other) build must give the same
// identifiers bit for bit, or its nodes could not share a ring with ours.
TEST(RingIdentifier, ManyTextsGiveTheRecordedIdentifiersOnEveryArchitecture) {
  // These are the 64-bit FNV-1a offset basis and prime; each identifier is folded as its low byte,
  // then id >> 8.
  uint64_t fingerprint = 14695981039346656037ull;
  auto fold = [&fingerprint](unsigned id) {
    for (unsigned byte : {id & 0xffu, id >> 8}) fingerprint = (fingerprint ^ byte) * 1099511628211ull;
  };
  for (int port = 1; port <= 65535; ++port) fold(getIntSHA1("127.0.0.1" + std::to_string(port)));
  for (int n = 0; n < 100000; ++n) fold(getIntSHA1("key" + std::to_string(n)));
  EXPECT_EQ(1138414818970491182ull, fingerprint);
}

// The mapping written directly with the C maths library.
unsigned reference_mapping(const unsigned char* c, int l, unsigned spacesize) {
  // %x prints a byte below 0x10 as one digit, so that digit becomes hi and lo stays 0. For one
  // byte 0xab with l = 1, the degree is 2, giving 10·256 + 11·16 = 2736, and 2736 mod 513 = 171.
  double result = 0.0;
  for (int i = 0; i < l; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%x", c[i]);
    int hi = digits[0] <= '9' ? digits[0] - '0' : digits[0] - 'a' + 10;
    int lo = digits[1] == 0 ? 0 : (digits[1] <= '9' ? digits[1] - '0' : digits[1] - 'a' + 10);
    int degree = 2 * (l - i);
    result = result + hi * std::pow(16.0, degree);
    result = result + lo * std::pow(16.0, degree - 1);
  }
  return static_cast<unsigned>(std::fmod(result, static_cast<double>(spacesize + 1)));
}

TEST(RingIdentifier, AgreesWithTheMathsLibraryOnRandomDigests) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // The first 15000 rounds use 20-byte digests, like real SHA-1 output, and the rest use lengths
    // from 1 to 40.
    int l = round < 15000 ? 20 : 1 + static_cast<int>(rng() % 40);
    unsigned char digest[40];
    // Every third round shifts by 28, so bytes fall in 0..15 and the one-digit case comes up
    // often.
    for (int i = 0; i < l; ++i) digest[i] = static_cast<unsigned char>(rng() >> (round % 3 == 0 ? 28 : 0));
    ASSERT_EQ(reference_mapping(digest, l, 512), SHA1::shaToInteger(digest, l, 512)) << round;
  }
}

TEST(RingIdentifier, ShortBytesWeighAsHighDigits) {
  // One byte 0x06 at position k = 1 adds 6 * 16^2, not 6 * 16^1.
  const unsigned char six[] = {0x06};
  // 6·256 = 1536, and 1536 mod 513 = 510.
  EXPECT_EQ(static_cast<unsigned>(6 * 256 % 513), SHA1::shaToInteger(six, 1, 512));
  const unsigned char ab[] = {0xab};
  EXPECT_EQ(static_cast<unsigned>((10 * 256 + 11 * 16) % 513), SHA1::shaToInteger(ab, 1, 512));
}

}  // namespace
