// The secret every member of a ring shares, and the proof of it that each
// request carries in its "checksum" argument:
//
//   checksum=TIME-NONCE-MAC
//
// TIME is the sender's clock in milliseconds since 1970, NONCE 16 hex digits
// never used twice by one process, MAC the HMAC-SHA-256 (hex) under the
// secret of the method, the path, the arguments before "checksum" as they
// are on the wire, TIME, NONCE and the body. A request is taken when its MAC
// holds under the current secret or the previous one (kept while a new
// secret is rolled through the ring), its TIME lies within the window of
// this node's clock and its NONCE was not seen within that window.
//
// Thread safety: sign and check may be called from any thread at once.
#ifndef NIMBRET_DHT_CORE_TRANSPORT_RINGSECRET_H
#define NIMBRET_DHT_CORE_TRANSPORT_RINGSECRET_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

struct evp_md_ctx_st;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace TRANSPORT {

class RingSecret {
 public:
  // Shortest secret taken, in bytes.
  static constexpr std::size_t kMinBytes = 16;
  // Nonces remembered at most; beyond them the oldest go and every request
  // stamped no later than they were is refused as a possible replay.
  static constexpr std::size_t kMaxNonces = 1u << 17;

  enum class Verdict { kTaken, kMissing, kWrong, kOutsideWindow, kReplayed };
  static constexpr int kVerdicts = 5;

  // From the secret's bytes (`previous` may be empty: none).
  RingSecret(std::string current, std::string previous, std::chrono::seconds window);

  // Reads the secret from `file` (and the previous one from `previousFile`
  // when not empty). Nothing, with `problem` naming the setting and the
  // reason (never the secret), when a file is missing, unreadable, shorter
  // than kMinBytes or readable by others than its owner and group. A final
  // line break of a file is not part of the secret. `setting` names the
  // first file in the problem.
  static std::shared_ptr<RingSecret> load(const std::string& file, const std::string& previousFile,
                                          std::chrono::seconds window, std::string* problem,
                                          const char* setting = "ring_secret_file");

  // `target` ("/path?args", "/path?args&checksum=0" or "/path") with its
  // proof: a final "checksum=" argument is given the proof, or one is added.
  std::string sign(const std::string& method, const std::string& target, const std::string& body) const;
  // The same, stamped `timeMs` (milliseconds since 1970) instead of now.
  std::string signAt(const std::string& method, const std::string& target, const std::string& body,
                     int64_t timeMs) const;

  // Whether a received request proves the secret. `path` is the decoded
  // path, `query` the raw text after '?' (null when none). Counts what it
  // refuses.
  Verdict check(const std::string& method, const std::string& path, const char* query, const std::string& body);

  // Requests refused so far for `verdict`.
  uint64_t refused(Verdict verdict) const { return refused_[static_cast<int>(verdict)].load(); }
  // The reason in words, and a one-word label for metrics.
  static const char* reason(Verdict verdict);
  static const char* label(Verdict verdict);

  std::chrono::seconds window() const { return window_; }

 private:
  // HMAC-SHA-256 under one secret, its inner and outer hashes started with
  // the padded key once, so each request only copies them (no key schedule
  // or algorithm lookup per request). Only read after construction.
  struct Key {
    std::shared_ptr<EVP_MD_CTX> inner, outer;
  };
  static Key keyOf(const std::string& secret);
  std::string mac(const Key& key, const std::string& method, const std::string& path, const std::string& args,
                  const std::string& time, const std::string& nonce, const std::string& body) const;
  // Remembers `nonce` of a request stamped `time`; false when seen before
  // or older than what the memory still covers.
  bool fresh(uint64_t nonce, int64_t time, int64_t now);

  Key current_;
  std::optional<Key> previous_;
  std::chrono::seconds window_;
  uint64_t nonceBase_;
  mutable std::atomic<uint64_t> nonceCount_{0};

  std::mutex mu_;
  std::unordered_set<uint64_t> seen_;               // GUARDED_BY(mu_)
  std::deque<std::pair<int64_t, uint64_t>> order_;  // GUARDED_BY(mu_): (time, nonce) as they came
  int64_t floor_ = 0;                               // GUARDED_BY(mu_): times up to it are refused
  std::array<std::atomic<uint64_t>, kVerdicts> refused_{};
};

}  // namespace TRANSPORT
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_TRANSPORT_RINGSECRET_H
