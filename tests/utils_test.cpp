// Text, encoding and file helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbret/utils/Json.h"
#include "nimbret/utils/utils.h"
#include "support/process.h"

using namespace NIMBRET::UTILS;

namespace {

// All 256 byte values in order, NUL included, for round-trip and alphabet checks.
std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST(JsonString, EscapesWhatWouldBreakTheDocument) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"ring-a", "\"ring-a\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\x01\x7f", 3), "\"\\u000a\\u0001\\u007f\""},
      {std::string("\0x", 2), "\"\\u0000x\""},
      {"\xc3\xa9", "\"\\u00c3\\u00a9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, NIMBRET::UTILS::json_string(c.in)) << c.in;
}

// Every number a peer, a file or an option writes goes through one reader:
// nothing it is given may throw or wrap around.
TEST(ReadDecimal, TakesOnlyPlainDigitsWithinTheirLimit) {
  // The digit limit counts leading zeros, so "007" fits 3 but "1000" does not. INT64_MAX passes,
  // while one more or nineteen nines is refused, and the 20-digit value is above INT64_MAX too.
  const struct {
    const char* text;
    std::size_t maxDigits;
    std::optional<int64_t> expected;
  } cases[] = {
      {"0", 3, 0},
      {"512", 3, 512},
      {"007", 3, 7},
      {"1000", 3, std::nullopt},
      {"", 3, std::nullopt},
      {"-1", 3, std::nullopt},
      {"+1", 3, std::nullopt},
      {" 1", 3, std::nullopt},
      {"1 ", 3, std::nullopt},
      {"1x", 3, std::nullopt},
      {"\xd9\xa3", 3, std::nullopt},  // an Arabic-Indic digit is not a digit here
      {"9223372036854775807", 19, INT64_MAX},
      {"9223372036854775808", 19, std::nullopt},
      {"9999999999999999999", 19, std::nullopt},
      {"12345678901234567890", 20, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, NIMBRET::UTILS::read_decimal(c.text, c.maxDigits)) << "'" << c.text << "'";
  }
  // read_port signals a refused value with -1 rather than an empty optional.
  EXPECT_EQ(65535, NIMBRET::UTILS::read_port("65535"));
  EXPECT_EQ(-1, NIMBRET::UTILS::read_port("65536"));
  EXPECT_EQ(-1, NIMBRET::UTILS::read_port("0"));
}

TEST(Trim, RemovesCLocaleWhiteSpaceFromBothEnds) {
  struct Case { std::string in, left, right, both; };
  // The six C-locale white-space characters are space, tab, vertical tab, form feed, carriage
  // return and newline; characters inside the text stay.
  const Case cases[] = {
      {"  a b  ", "a b  ", "  a b", "a b"},
      {" \t\v\f\r\n", "", "", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
      {"\tkey = v\r", "key = v\r", "\tkey = v", "key = v"},
  };
  for (const auto& c : cases) {
    std::string l = c.in, r = c.in, b = c.in;
    ltrim(l);
    rtrim(r);
    trim(b);
    EXPECT_EQ(c.left, l) << c.in;
    EXPECT_EQ(c.right, r) << c.in;
    EXPECT_EQ(c.both, b) << c.in;
  }
}

TEST(UrlEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ("a%20b%2Fc~", url_encode("a b/c~"));
  EXPECT_EQ("%25%2B%26%3D%09%0A%00%C8%FF", url_encode(std::string("%+&=\t\n\0\xC8\xFF", 9)));
  EXPECT_EQ("AZaz09-_.~", url_encode("AZaz09-_.~"));
  std::string encoded = url_encode(all_bytes());
  for (char c : encoded) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string("-_.~%").find(c) != std::string::npos);
    // No lowercase a-f directly follows a percent sign, so escapes use uppercase hex.
    EXPECT_FALSE(c >= 'a' && c <= 'f' && encoded.find(std::string("%") + c) != std::string::npos);
  }
}

TEST(UrlDecode, Cases) {
  struct Case { std::string in, out; };
  // Plus stays a plus. A percent sign takes the next two characters whatever they are and uses
  // their leading hex digits, so "%zz" gives NUL and "%4g" gives 0x04. At the end of the text it
  // takes whatever is left.
  const Case cases[] = {
      {"a%2fb", "a/b"},
      {"a%2Fb", "a/b"},
      {"a+b", "a+b"},
      {"end%4", std::string("end\x04", 4)},
      {"end%", std::string("end\0", 4)},
      {"%41%42c", "ABc"},
      {"%zz!", std::string("\0!", 2)},  // no hex digits: one byte, both characters consumed
      {"%4g", std::string("\x04", 1)},   // "%x" stops at the first non-digit
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, url_decode(c.in)) << c.in;
}

TEST(UrlDecode, InvertsEncodeForEveryByte) {
  std::string bytes = all_bytes();
  EXPECT_EQ(bytes, url_decode(url_encode(bytes)));
  std::string doubled = bytes + bytes;
  EXPECT_EQ(doubled, url_decode(url_encode(doubled)));
}

TEST(Serialize, EscapesWhiteSpaceAndRoundTrips) {
  std::string text = "a b\tc\nd";
  std::string stored = serialize(text);
  EXPECT_EQ("a\\_b\\tc\\nd", stored);
  EXPECT_EQ(std::string::npos, stored.find_first_of(" \t\n"));
  EXPECT_EQ(text, unserialize(stored));
  // Two characters typed by a user become a newline: backslashes are not escaped.
  EXPECT_EQ("x\ny", unserialize("x\\ny"));
  // 100000 spaces become 200000 characters of backslash and underscore, and every one must come
  // back.
  std::string big(100000, ' ');
  EXPECT_EQ(big, unserialize(serialize(big)));
}

TEST(FindAndReplace, RescansReplacedText) {
  // After "aab" becomes "ab", the scan sees the new match and reduces it again to "b".
  EXPECT_EQ("b", find_and_replace("aab", "ab", "b"));
  EXPECT_EQ("b", find_and_replace("aaaab", "ab", "b"));
  EXPECT_EQ("xbx", find_and_replace("xaabx", "ab", "b"));
  EXPECT_EQ("none", find_and_replace("none", "ab", "b"));
  EXPECT_EQ("a-b-c", find_and_replace("a b c", " ", "-"));
}

TEST(ConvertToString, KeepsZeroBytes) {
  char buf[16] = {'a', 'b', 'c', 0, 'e'};
  // The length, not the first NUL, sets the size, so all 16 bytes including the zeros are kept.
  // Zero or negative lengths give an empty string.
  EXPECT_EQ(16u, convertToString(buf, 16).size());
  EXPECT_EQ("", convertToString(buf, 0));
  EXPECT_EQ("", convertToString(buf, -3));
}

TEST(TextHelpers, PadEscapeEndsWithSplit) {
  EXPECT_EQ("007", pad_zeros(7, 3));
  EXPECT_EQ("1234", pad_zeros(1234, 2));
  // The minus sign counts toward the width and the zeros go before it; a wider number is not cut.
  EXPECT_EQ("00-5", pad_zeros(-5, 4));
  EXPECT_EQ("a\\\"b\\\\c", escape_quotes("a\"b\\c"));
  EXPECT_TRUE(string_endswith("abc", "bc"));
  EXPECT_TRUE(string_endswith("abc", ""));
  EXPECT_FALSE(string_endswith("bc", "abc"));
  EXPECT_FALSE(string_endswith("abc", "ab"));

  struct Case { std::string in; std::vector<std::string> pieces; };
  const Case cases[] = {
      {"a,,b,", {"a", "", "b"}},
      {"", {}},
      {",a", {"", "a"}},
      {"abc", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pieces, split_string(c.in, ',')) << c.in;
}

TEST(RandomString, UsesTheAlphabetAndTheSharedGenerator) {
  std::srand(42);
  // random_string draws from std::rand, so the same seed yields the same string.
  std::string a = random_string(64);
  std::srand(42);
  EXPECT_EQ(a, random_string(64));
  EXPECT_EQ(64u, a.size());
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ("", random_string(0));
}

TEST(FileHelpers, WriteReadAndDirectories) {
  nimbret_test::TempDir dir;
  std::string file = dir.path() + "/f";
  write_to_file(file, "one\r\ntwo\n", false);
  write_to_file(file, "three", true);
  // Lines split on newline only. The carriage return stays, a final newline adds no empty line,
  // and appended text without a newline forms the last line.
  EXPECT_EQ((std::vector<std::string>{"one\r", "two", "three"}), read_from_file(file));
  write_to_file(file, "only\n", false);
  EXPECT_EQ((std::vector<std::string>{"only"}), read_from_file(file));
  EXPECT_TRUE(read_from_file(dir.path() + "/missing").empty());
  write_to_file(dir.path() + "/no/such/dir/f", "x", false);  // silently nothing

  EXPECT_TRUE(dir_exists(dir.path()));
  EXPECT_FALSE(dir_exists(file));
  EXPECT_FALSE(dir_exists(dir.path() + "/missing"));
}

TEST(ConsoleLog, WritesBoldRedLine) {
  testing::internal::CaptureStdout();
  console_log("hi");
  // The line is wrapped in the ANSI codes for bold red and reset, then ends with a newline.
  EXPECT_EQ("\x1b[1;31mhi\x1b[0m\n", testing::internal::GetCapturedStdout());
}

}  // namespace
