// libFuzzer target for the embedded server's request parsing: the reader
// that takes a connection's bytes as they arrive, heads, path decoding and
// cleaning, patterns, form-variable lookup and HTML escaping.
// Built and run by scripts/fuzz.sh. Besides crashes and sanitizer reports it
// traps when a result breaks a property the server relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "nimbret/dht/utils/mongoose_http_server/request_reader.h"

using namespace NIMBRET::DHT::UTILS::MONGOOSE;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// A cleaned path never leaves the root: it starts with "/", holds no NUL, no
// empty, "." or ".." segment, and cleaning it again changes nothing.
void check_clean(const std::string& path) {
  require(!path.empty() && path[0] == '/');
  require(path.find('\0') == std::string::npos);
  require(path.find("//") == std::string::npos);
  require(path.find("/../") == std::string::npos && path.find("/./") == std::string::npos);
  require(path != "/.." && path != "/.");
  require(clean_path(path) == path);
}

// Feeds `input` to a reader in pieces of `step` bytes (all at once for 0).
RequestReader read_in_pieces(std::string_view input, std::size_t step) {
  RequestReader reader(1 << 16);
  if (step == 0) step = input.size() + 1;
  for (std::size_t at = 0; at < input.size(); at += step) {
    RequestReader::State before = reader.state();
    RequestReader::State after = reader.feed(input.data() + at, std::min(step, input.size() - at));
    // A finished reader takes nothing more.
    if (before == RequestReader::State::kDone || before == RequestReader::State::kFailed) require(after == before);
  }
  return reader;
}

// The reader ends the same way however the bytes are cut, and what it
// hands over keeps the server's promises.
void check_reader(std::string_view input) {
  const std::size_t step = input.empty() ? 1 : static_cast<unsigned char>(input[0]) % 17;
  RequestReader whole = read_in_pieces(input, 0);
  RequestReader pieces = read_in_pieces(input, step);
  require(whole.state() == pieces.state());
  require(whole.failStatus() == pieces.failStatus());
  const int s = whole.failStatus();
  require(s == 0 || s == 400 || s == 411 || s == 413 || s == 505);
  if (whole.state() == RequestReader::State::kDone) {
    check_clean(whole.head().path);
    require(whole.body().size() == whole.head().bodyLength);
    require(whole.body() == pieces.body());
    require(whole.head().path == pieces.head().path && whole.head().query == pieces.head().query);
  }
  require(whole.bodyBytes() <= input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_reader(input);

  std::size_t headLen = head_length(input);
  require(headLen <= input.size());
  if (headLen > 0) {
    RequestHead r;
    if (parse_head(input.substr(0, headLen), 1 << 20, &r) == HeadStatus::kOk) {
      check_clean(r.path);
      require(r.headers.size() <= kMaxHeaders);
      require(r.bodyLength <= (1u << 20));
    }
  }

  if (auto decoded = decode_path(input)) check_clean(clean_path(*decoded));

  // First line: a name or pattern; the rest: form text or a path.
  std::size_t nl = input.find('\n');
  std::string_view first = input.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  if (auto value = find_var(rest, first)) require(value->size() <= rest.size());
  std::size_t amp = rest.find('|');
  std::optional<std::string_view> query;
  if (amp != std::string_view::npos) query = rest.substr(0, amp);
  (void)lookup_var(query, amp == std::string_view::npos ? rest : rest.substr(amp + 1), first);
  require(decode_form(rest).size() <= rest.size());

  if (first.size() < 64) (void)match_pattern(first, rest);  // bounded: quadratic at worst
  require(match_pattern("*", rest));
  if (rest.find('*') == std::string_view::npos) require(match_pattern(rest, rest));

  std::string escaped = html_escape(input);
  require(escaped.find_first_of("<>\"'") == std::string::npos);
  return 0;
}
