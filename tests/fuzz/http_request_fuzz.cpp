// libFuzzer target for the embedded server's request parsing: heads, path
// decoding and cleaning, patterns, form-variable lookup and HTML escaping.
// Built and run by scripts/fuzz.sh. Besides crashes and sanitizer reports it
// traps when a result breaks a property the server relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nimbret/dht/utils/mongoose_http_server/http_request.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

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
