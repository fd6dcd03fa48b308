/*
 * Frames replies on connections that a client asks to keep open. keep_token takes the client's
 * token from the request head, and framed_head builds a 200 reply head that repeats the token and
 * states the body length. read_framed recognises such a head at the start of received bytes and
 * reports where the body begins and how long it is.
 */
#include "nimbret/dht/utils/mongoose_http_server/kept_connection.h"

#include <algorithm>
#include <cctype>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

namespace {

constexpr char kStatusLine[] = "HTTP/1.1 200 OK\r\n";
constexpr char kLengthField[] = "\r\nContent-Length: ";
// Nineteen decimal digits are at most 9999999999999999999, which is below 2^64, so the length
// cannot overflow a 64-bit size_t.
constexpr std::size_t kMaxLengthDigits = 19;

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string keep_token(const RequestHead& head) {
  // Only HTTP/1.1 may keep the connection. The first header with the keep name decides, and a
  // value of the wrong length or with a non-alphanumeric byte yields an empty token.
  if (head.versionMajor != 1 || head.versionMinor != 1) return {};
  for (const auto& [name, value] : head.headers) {
    if (!same_ignoring_case(name, kKeepHeader)) continue;
    if (value.size() < kMinKeepToken || value.size() > kMaxKeepToken) return {};
    for (char c : value) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return {};
    }
    return value;
  }
  return {};
}

std::string framed_head(std::string_view token, std::size_t length) {
  std::string head = kStatusLine;
  head.append(kKeepHeader).append(": ").append(token).append(kLengthField);
  head.append(std::to_string(length)).append("\r\n\r\n");
  return head;
}

FramedReply read_framed(std::string_view data, std::string_view token) {
  std::string start = kStatusLine;
  start.append(kKeepHeader).append(": ").append(token).append(kLengthField);
  const std::size_t common = std::min(data.size(), start.size());
  // Bytes that differ from the expected start mean a plain reply; bytes that agree but stop short
  // return a default-constructed result, so nothing is decided yet.
  if (data.compare(0, common, start, 0, common) != 0) return {FramedReply::kBare, 0, 0};
  if (data.size() <= start.size()) return {};
  std::size_t i = start.size();
  std::size_t length = 0;
  std::size_t digits = 0;
  for (; i < data.size() && std::isdigit(static_cast<unsigned char>(data[i])); ++i) {
    if (++digits > kMaxLengthDigits) return {FramedReply::kBare, 0, 0};
    length = length * 10 + static_cast<std::size_t>(data[i] - '0');
  }
  if (digits == 0 && i < data.size()) return {FramedReply::kBare, 0, 0};
  const std::string_view end = "\r\n\r\n";
  const std::string_view rest = data.substr(i);
  const std::size_t seen = std::min(rest.size(), end.size());
  if (rest.compare(0, seen, end, 0, seen) != 0) return {FramedReply::kBare, 0, 0};
  if (rest.size() < end.size()) return {};
  return {FramedReply::kFramed, i + end.size(), length};
}

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
