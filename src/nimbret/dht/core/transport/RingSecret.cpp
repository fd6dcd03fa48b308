/*
 * Signs and checks requests between ring nodes with an HMAC-SHA256 keyed by the SHA-256 of a
 * shared secret. load reads the current and, optionally, the previous secret from files after
 * checking their type and permissions. The constructor turns each secret into two started hash
 * states, wipes the text, and draws a random nonce base. signAt appends a
 * "checksum=TIME-NONCE-MAC" argument to a target, and check finds that argument and recomputes the
 * MAC with the current key, then the previous one. It then tests the time window, and fresh()
 * refuses a nonce it has seen before, while refused_ counts each refusal by verdict.
 */
#include "nimbret/dht/core/transport/RingSecret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace TRANSPORT {

namespace {

// The name both sides look for; because it ends in '=', sizeof kArgument - 1 is the offset of the
// proof.
constexpr char kArgument[] = "checksum=";
// Fifteen decimal digits stay below the int64 maximum, so std::stoll in check cannot overflow on a
// time that passed the format test.
constexpr std::size_t kTimeDigits = 15;
// Sixteen hex digits are the 8 nonce bytes from hex64, and 64 are the 32 bytes of a SHA-256 MAC.
constexpr std::size_t kNonceDigits = 16;
constexpr std::size_t kMacDigits = 64;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lowercase, two digits per byte, high nibble first: {0xab, 0x01} gives "ab01".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Bytes go most significant first, so the digits read as the number: 255 gives "00000000000000ff".
// The output is always 16 digits, which check parses back with base 16.
std::string hex64(uint64_t v) {
  unsigned char bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  return hex(bytes, 8);
}

// An empty string fails, so an empty time, nonce or MAC is refused.
bool all_of(const std::string& s, const char* set) { return !s.empty() && s.find_first_not_of(set) == std::string::npos; }

// The secret in a file, or the reason it cannot be used.
std::optional<std::string> read_secret(const char* setting, const std::string& file, std::string* problem) {
  auto fail = [&](const std::string& why) {
    *problem = std::string(setting) + " " + file + ": " + why;
    return std::nullopt;
  };
  // O_NOFOLLOW refuses a symbolic link as the file itself.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::string("cannot be read (") + std::strerror(errno) + ")");
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("is not a regular file");
  }
  // Group access is allowed; only bits for others make the file unusable.
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    close(fd);
    return fail("others than its owner and group may read or write it (chmod o= " + file + ")");
  }
  std::string secret;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return fail(std::string("cannot be read (") + std::strerror(err) + ")");
    }
    if (n == 0) break;
    secret.append(buf, static_cast<std::size_t>(n));
    // Reading stops once more than 64 KiB have arrived, and the partial secret is wiped before the
    // refusal.
    if (secret.size() > (1u << 16)) {
      close(fd);
      OPENSSL_cleanse(&secret[0], secret.size());
      return fail("is longer than 64 KiB");
    }
  }
  close(fd);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.size() < RingSecret::kMinBytes) {
    // The short secret is wiped before the refusal, as with every other secret this file drops.
    OPENSSL_cleanse(secret.empty() ? nullptr : &secret[0], secret.size());
    return fail("holds " + std::to_string(secret.size()) + " bytes; a secret needs at least " +
                std::to_string(RingSecret::kMinBytes));
  }
  return secret;
}

}  // namespace

// The secret strings are wiped after keyOf has digested them; an empty previous secret leaves
// previous_ unset, so check tries only the current key.
RingSecret::RingSecret(std::string current, std::string previous, std::chrono::seconds window)
    : current_(keyOf(current)), window_(window) {
  if (!previous.empty()) previous_ = keyOf(previous);
  OPENSSL_cleanse(current.empty() ? nullptr : &current[0], current.size());
  OPENSSL_cleanse(previous.empty() ? nullptr : &previous[0], previous.size());
  unsigned char bytes[8] = {};
  // The base is added to a per-object counter in signAt, so consecutive nonces from one process
  // differ by one.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The nonce need only differ from other processes' by chance; the
    // clock and the process do for that when the generator fails.
    const uint64_t mixed = static_cast<uint64_t>(now_ms()) * 1000003u ^ static_cast<uint64_t>(getpid());
    std::memcpy(bytes, &mixed, sizeof bytes);
  }
  std::memcpy(&nonceBase_, bytes, sizeof nonceBase_);
}

// Any failure leaves the reason in *problem and returns null, and a previous file that cannot be
// used fails the whole load.
std::shared_ptr<RingSecret> RingSecret::load(const std::string& file, const std::string& previousFile,
                                             std::chrono::seconds window, std::string* problem,
                                             const char* setting) {
  std::optional<std::string> current = read_secret(setting, file, problem);
  if (!current) return nullptr;
  std::string previous;
  if (!previousFile.empty()) {
    std::optional<std::string> old = read_secret("ring_secret_previous_file", previousFile, problem);
    if (!old) return nullptr;
    previous = std::move(*old);
  }
  return std::make_shared<RingSecret>(std::move(*current), std::move(previous), window);
}

// The hash states are started here once, so each MAC only copies them rather than rehashing the
// padded key blocks.
RingSecret::Key RingSecret::keyOf(const std::string& secret) {
  // The key is the secret's SHA-256, padded to SHA-256's block of 64 bytes.
  unsigned char block[64] = {};
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), block, &n, EVP_sha256(), nullptr);
  unsigned char ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
    opad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
  }
  // Both contexts sit in shared_ptrs, so copies of a Key share the same started states; mac only
  // copies from them and never changes them.
  Key key{std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free),
          std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free)};
  EVP_DigestInit_ex(key.inner.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(key.inner.get(), ipad, sizeof ipad);
  EVP_DigestInit_ex(key.outer.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(key.outer.get(), opad, sizeof opad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return key;
}

// Each of the five parts is followed by a newline and the body comes last, so for method "GET" and
// path "/a" the inner hash sees "GET\n/a\n" and the rest; the MAC is returned as 64 hex digits.
std::string RingSecret::mac(const Key& key, const std::string& method, const std::string& path,
                            const std::string& args, const std::string& time, const std::string& nonce,
                            const std::string& body) const {
  // One context per thread, reused: copies of the key's started hashes.
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  static const char newline = '\n';
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX_copy_ex(ctx.get(), key.inner.get());
  for (const std::string* part : {&method, &path, &args, &time, &nonce}) {
    EVP_DigestUpdate(ctx.get(), part->data(), part->size());
    EVP_DigestUpdate(ctx.get(), &newline, 1);
  }
  EVP_DigestUpdate(ctx.get(), body.data(), body.size());
  EVP_DigestFinal_ex(ctx.get(), inner, &n);
  EVP_MD_CTX_copy_ex(ctx.get(), key.outer.get());
  EVP_DigestUpdate(ctx.get(), inner, n);
  EVP_DigestFinal_ex(ctx.get(), out, &n);
  return hex(out, n);
}

std::string RingSecret::sign(const std::string& method, const std::string& target, const std::string& body) const {
  return signAt(method, target, body, now_ms());
}

std::string RingSecret::signAt(const std::string& method, const std::string& target, const std::string& body,
                               int64_t timeMs) const {
  const std::size_t mark = target.find('?');
  // The path is signed in decoded form, while the target returned below keeps its original text.
  const std::string path = NIMBRET::UTILS::url_decode(target.substr(0, mark));
  std::string args = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  // The design's form ends in "checksum=0": its proof takes that place.
  const std::size_t at = args.rfind(kArgument);
  // A trailing "checksum=..." placeholder is cut off, leaving the preceding '&'; otherwise '&' is
  // added. Thus "/a?x=1&checksum=0" and "/a?x=1" both sign args "x=1&", and "/a" signs empty args
  // and becomes "/a?checksum=...".
  if (at != std::string::npos && (at == 0 || args[at - 1] == '&') && args.find('&', at) == std::string::npos) {
    args.erase(at);
  } else if (!args.empty()) {
    args += '&';
  }
  const std::string time = std::to_string(timeMs);
  // fetch_add keeps nonces distinct across threads signing with one object.
  const std::string nonce = hex64(nonceBase_ + nonceCount_.fetch_add(1));
  const std::string proof = time + "-" + nonce + "-" + mac(current_, method, path, args, time, nonce, body);
  return target.substr(0, mark) + "?" + args + kArgument + proof;
}

RingSecret::Verdict RingSecret::check(const std::string& method, const std::string& path, const char* query,
                                      const std::string& body) {
  auto refuse = [this](Verdict v) {
    ++refused_[static_cast<int>(v)];
    return v;
  };
  const std::string q = query == nullptr ? std::string() : std::string(query);
  std::size_t at = std::string::npos;
  // Searches backwards for the last "checksum=" that starts the query or follows '&'. In
  // "a=checksum=5" the only match follows '=', so the request counts as missing.
  for (std::size_t from = q.size(); from > 0;) {
    const std::size_t found = q.rfind(kArgument, from - 1);
    if (found == std::string::npos) break;
    if (found == 0 || q[found - 1] == '&') {
      at = found;
      break;
    }
    from = found;
  }
  if (at == std::string::npos) return refuse(Verdict::kMissing);
  const std::string proof = q.substr(at + sizeof kArgument - 1);
  if (proof == "0" || proof.empty()) return refuse(Verdict::kMissing);
  // TIME-NONCE-MAC, and nothing after it.
  const std::size_t dash1 = proof.find('-');
  const std::size_t dash2 = dash1 == std::string::npos ? dash1 : proof.find('-', dash1 + 1);
  if (dash2 == std::string::npos) return refuse(Verdict::kWrong);
  const std::string time = proof.substr(0, dash1);
  const std::string nonce = proof.substr(dash1 + 1, dash2 - dash1 - 1);
  const std::string given = proof.substr(dash2 + 1);
  // Format checks come before any parsing, so std::stoll and std::stoull below only see digits of
  // bounded length.
  if (!all_of(time, "0123456789") || time.size() > kTimeDigits || nonce.size() != kNonceDigits ||
      !all_of(nonce, "0123456789abcdef") || given.size() != kMacDigits || !all_of(given, "0123456789abcdef")) {
    return refuse(Verdict::kWrong);
  }
  // The arguments before the proof keep their trailing '&', matching the args that signAt put into
  // the MAC.
  const std::string args = q.substr(0, at);
  auto holds = [&](const Key& key) {
    const std::string expected = mac(key, method, path, args, time, nonce, body);
    return CRYPTO_memcmp(expected.data(), given.data(), kMacDigits) == 0;
  };
  // The MAC is checked before the time and the nonce, so only authentic proofs ever reach the
  // nonce memory.
  if (!holds(current_) && !(previous_ && holds(*previous_))) return refuse(Verdict::kWrong);
  const int64_t stamped = std::stoll(time);
  const int64_t now = now_ms();
  const int64_t windowMs = static_cast<int64_t>(window_.count()) * 1000;
  // The window applies on both sides of now, allowing for clocks that run ahead or behind.
  if (stamped < now - windowMs || stamped > now + windowMs) return refuse(Verdict::kOutsideWindow);
  if (!fresh(std::stoull(nonce, nullptr, 16), stamped, now)) return refuse(Verdict::kReplayed);
  return Verdict::kTaken;
}

// Entries at the front that are older than the window are forgotten first, since check already
// refuses their times.
bool RingSecret::fresh(uint64_t nonce, int64_t time, int64_t now) {
  const int64_t windowMs = static_cast<int64_t>(window_.count()) * 1000;
  std::lock_guard<std::mutex> lock(mu_);
  // Nonces of requests now outside the window need no memory: the window
  // refuses those requests already.
  while (!order_.empty() && order_.front().first < now - windowMs) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (time <= floor_) return false;
  if (!seen_.insert(nonce).second) return false;
  order_.emplace_back(time, nonce);
  // When the memory overflows, floor_ rises to the time of each evicted entry, so any request
  // stamped at or before it is refused, since its nonce can no longer be told apart from a replay.
  while (order_.size() > kMaxNonces) {
    floor_ = std::max(floor_, order_.front().first);
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

// Readable sentences for each verdict, written to follow a phrase naming the request.
const char* RingSecret::reason(Verdict verdict) {
  switch (verdict) {
    case Verdict::kTaken:
      return "taken";
    case Verdict::kMissing:
      return "it carries no proof of the ring secret";
    case Verdict::kWrong:
      return "its proof of the ring secret is wrong";
    case Verdict::kOutsideWindow:
      return "its proof of the ring secret was made outside the time window (do the clocks agree?)";
    case Verdict::kReplayed:
      return "its proof of the ring secret was used before (a replay)";
  }
  return "";
}

// Short identifiers per verdict, suitable as keys, where reason gives sentences.
const char* RingSecret::label(Verdict verdict) {
  switch (verdict) {
    case Verdict::kTaken:
      return "taken";
    case Verdict::kMissing:
      return "missing";
    case Verdict::kWrong:
      return "wrong";
    case Verdict::kOutsideWindow:
      return "outside_window";
    case Verdict::kReplayed:
      return "replayed";
  }
  return "";
}

}  // namespace TRANSPORT
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
