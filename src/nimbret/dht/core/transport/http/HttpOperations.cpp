// Outgoing POST client. Beyond plain socket code it bounds every exchange:
// the connect waits at most the connect timeout, and every send and receive
// at most the read timeout of silence (SocketTimeouts.h), so a peer that
// stops answering turns into a null reply instead of a hung thread.
#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/heap_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "nimbret/dht/utils/mongoose_http_server/kept_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using NIMBRET::DHT::Status;

// Longest host name gethostname may give, as the node has always read it.
constexpr std::size_t kMaxHostName = 255;
// Bytes asked for per receive beyond the length of the page; the reply
// buffer grows, so this only sets the step.
constexpr std::size_t kReadStep = 4097;
const char* const kRequestTemplate =
    "POST %s HTTP/1.1\r\nHost: %s\r\nContent-type: application/x-www-form-urlencoded\r\n"
    "Content-length: %d\r\n\r\n%s";

// Thread-safe text of an error number (strerror may share one buffer).
std::string error_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

// Resolves `host` to its first IPv4 address. Returns 0 or the resolver code.
int resolve_ipv4(const char* host, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the node speaks IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  return getaddrinfo(host, nullptr, &hints, out);
}

// Formats the request for any length of page, host and body.
std::string format_request(const char* host, const char* page, const char* poststr) {
  const int body_len = static_cast<int>(std::strlen(poststr));
  const int n = std::snprintf(nullptr, 0, kRequestTemplate, page, host, body_len, poststr);
  if (n < 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), kRequestTemplate, page, host, body_len, poststr);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL as well as SIG_IGN: a closed peer must never end the node.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The dotted text of the first IPv4 address of `res` (released here) into
// `ip`, which holds INET_ADDRSTRLEN bytes.
bool first_ipv4_text(addrinfo* res, char* ip) {
  const bool converted = res != nullptr && res->ai_family == AF_INET &&
                         inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr,
                                   ip, INET_ADDRSTRLEN) != nullptr;
  freeaddrinfo(res);
  return converted;
}

// Waits until `fd` is ready for `events`, the deadline passes, or `stopFd`
// becomes readable.
Status::Code wait_for(int fd, short events, Clock::time_point deadline, int stopFd) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Status::kTimedOut;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int rc = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Status::kFailed;
    if (stopFd >= 0 && fds[1].revents != 0) return Status::kStopped;
    if (fds[0].revents != 0) return Status::kOk;  // ready (or an error the next call reports)
  }
}

bool gone(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == EPIPE || err == ECONNABORTED || err == ETIMEDOUT;
}

PostResult failed_with(int err) { return PostResult{gone(err) ? Status::kUnreachable : Status::kFailed, {}}; }

// Opens the connection on the non-blocking socket `fd`.
Status::Code connect_before(int fd, const sockaddr_in& addr, Clock::time_point deadline, int stopFd, int* err) {
  *err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Status::kOk;
  if (errno != EINPROGRESS && errno != EINTR) {
    *err = errno;
    return Status::kFailed;
  }
  Status::Code ready = wait_for(fd, POLLOUT, deadline, stopFd);
  if (ready != Status::kOk) return ready;
  socklen_t len = sizeof *err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len) != 0) *err = errno;
  return *err == 0 ? Status::kOk : Status::kFailed;
}

// One request on an open connection and its reply: framed (the connection
// may serve the next one) when `token` is not empty and the peer framed it,
// else every byte until the peer closes.
struct Answer {
  PostResult result;
  bool reusable = false;  // framed and whole, nothing after it
  bool untouched = false;  // the peer closed without a byte of reply
};

Answer send_and_read(int fd, const std::string& request, const std::string& token, Clock::time_point deadline,
                     int stopFd, std::size_t maxReply) {
  auto failed = [](int err) { return Answer{failed_with(err), false, gone(err)}; };
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
    Status::Code ready = wait_for(fd, POLLOUT, deadline, stopFd);
    if (ready != Status::kOk) return {{ready, {}}};
  }
  using NIMBRET::DHT::UTILS::MONGOOSE::FramedReply;
  Answer answer{{Status::kOk, {}}};
  std::string& reply = answer.result.reply;
  FramedReply framed;
  framed.kind = token.empty() ? FramedReply::kBare : FramedReply::kMore;
  char chunk[16384];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) {
      // The peer closed: a bare reply is complete, a framed one cut short.
      if (reply.empty()) answer.untouched = true;
      if (framed.kind == FramedReply::kFramed) return {{Status::kFailed, {}}, false, false};
      return answer;
    }
    if (n > 0) {
      reply.append(chunk, static_cast<std::size_t>(n));
      if (framed.kind == FramedReply::kMore) framed = NIMBRET::DHT::UTILS::MONGOOSE::read_framed(reply, token);
      if (framed.kind == FramedReply::kFramed) {
        if (framed.bodyLength > maxReply) return {{Status::kFailed, {}}};
        const std::size_t whole = framed.headLength + framed.bodyLength;
        if (reply.size() >= whole) {
          answer.reusable = reply.size() == whole;  // bytes beyond it: not a peer to trust again
          reply = reply.substr(framed.headLength, framed.bodyLength);
          return answer;
        }
        continue;
      }
      // Bounded: no peer can make this node hold more than the reply needs.
      if (reply.size() > maxReply + (framed.kind == FramedReply::kMore ? 512 : 0)) return {{Status::kFailed, {}}};
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Answer a = failed(errno);
      a.untouched = a.untouched && reply.empty();
      return a;
    }
    Status::Code ready = wait_for(fd, POLLIN, deadline, stopFd);
    if (ready != Status::kOk) return {{ready, {}}};
  }
}

PostResult exchange_on(int fd, const sockaddr_in& addr, const std::function<std::string()>& makeRequest,
                       Clock::time_point deadline, int stopFd, std::size_t maxReply) {
  int err = 0;
  const Status::Code opened = connect_before(fd, addr, deadline, stopFd, &err);
  if (opened != Status::kOk) return err != 0 ? failed_with(err) : PostResult{opened, {}};
  const std::string request = makeRequest();
  if (request.empty()) return {Status::kFailed, {}};
  return send_and_read(fd, request, std::string(), deadline, stopFd, maxReply).result;
}

// A fresh token for every request, so that no stored value can pass for
// a framed reply.
std::string new_keep_token() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdef";
  std::string token(16, '0');
  uint64_t bits = random();
  for (char& c : token) {
    c = kDigits[bits & 0xf];
    bits >>= 4;
  }
  return token;
}

// Resolves `host` to the address to connect to.
bool peer_address(const std::string& host, int port, sockaddr_in* addr) {
  addrinfo* res = nullptr;
  if (resolve_ipv4(host.c_str(), &res) != 0) return false;
  char ip[INET_ADDRSTRLEN] = {0};
  if (!first_ipv4_text(res, ip)) return false;
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, ip, &addr->sin_addr) == 1;
}

}  // namespace

PostResult post_before(const std::string& host, int port, const std::string& page, const std::string& body,
                       Clock::time_point deadline, int stopFd, std::size_t maxReply) {
  return post_before(host, port, [&page] { return page; }, body, deadline, stopFd, maxReply);
}

PostResult post_before(const std::string& host, int port, const std::function<std::string()>& page,
                       const std::string& body, Clock::time_point deadline, int stopFd, std::size_t maxReply) {
  sockaddr_in addr{};
  if (!peer_address(host, port, &addr)) return {Status::kUnreachable, {}};
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Status::kFailed, {}};
  PostResult result = exchange_on(
      fd, addr, [&] { return format_request(host.c_str(), page().c_str(), body.c_str()); }, deadline, stopFd,
      maxReply);
  close(fd);
  return result;
}

KeptConnections::~KeptConnections() {
  NIMBRET::DHT::UTILS::THREAD::MutexLock lock(mu_);
  for (auto& [peer, idle] : idle_) {
    for (const Idle& i : idle) close(i.fd);
  }
}

std::size_t KeptConnections::idle() const {
  NIMBRET::DHT::UTILS::THREAD::MutexLock lock(mu_);
  return count_;
}

int KeptConnections::take(const Peer& peer) {
  for (;;) {
    Idle got{};
    {
      NIMBRET::DHT::UTILS::THREAD::MutexLock lock(mu_);
      auto it = idle_.find(peer);
      if (it == idle_.end()) return -1;
      got = it->second.back();  // the most recently used: the least likely closed by the peer
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
      --count_;
    }
    // Too old, or readable while idle (the peer closed it, or sent what
    // nobody asked for): closed, and the next one is tried.
    pollfd p{got.fd, POLLIN, 0};
    if (Clock::now() - got.since < kIdleFor && poll(&p, 1, 0) == 0) return got.fd;
    close(got.fd);
  }
}

void KeptConnections::give(const Peer& peer, int fd) {
  std::vector<int> closing;
  {
    NIMBRET::DHT::UTILS::THREAD::MutexLock lock(mu_);
    const auto now = Clock::now();
    // The stale ones of every peer go first, so a peer no longer asked
    // holds nothing for long.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.front().since >= kIdleFor) {
        closing.push_back(q.front().fd);
        q.pop_front();
        --count_;
      }
      it = q.empty() ? idle_.erase(it) : std::next(it);
    }
    auto& q = idle_[peer];
    if (q.size() < kIdlePerPeer && count_ < kIdleInAll) {
      q.push_back({fd, now});
      ++count_;
    } else {
      closing.push_back(fd);
      if (q.empty()) idle_.erase(peer);
    }
  }
  for (int c : closing) close(c);
}

PostResult KeptConnections::post(const std::string& host, int port, const std::function<std::string()>& page,
                                 const std::string& body, Clock::time_point deadline, int stopFd,
                                 std::size_t maxReply) {
  sockaddr_in addr{};
  if (!peer_address(host, port, &addr)) return {Status::kUnreachable, {}};
  const Peer peer{addr.sin_addr.s_addr, addr.sin_port};
  auto request = [&](const std::string& token) {
    const std::string target = page();
    if (target.empty()) return std::string();
    std::string text = format_request(host.c_str(), target.c_str(), body.c_str());
    const std::size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::string();
    text.insert(headEnd + 2, std::string(NIMBRET::DHT::UTILS::MONGOOSE::kKeepHeader) + ": " + token + "\r\n");
    return text;
  };
  // One exchange on `fd`, which it closes unless the connection is kept.
  auto exchange = [&](int fd) {
    const std::string token = new_keep_token();
    const std::string text = request(token);
    Answer answer = text.empty() ? Answer{{Status::kFailed, {}}}
                                 : send_and_read(fd, text, token, deadline, stopFd, maxReply);
    if (answer.reusable) {
      give(peer, fd);
    } else {
      close(fd);
    }
    return answer;
  };
  // An idle connection first; when the peer had closed it unseen, a new one.
  if (const int fd = take(peer); fd >= 0) {
    Answer answer = exchange(fd);
    if (!answer.untouched || Clock::now() >= deadline) return std::move(answer.result);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Status::kFailed, {}};
  int err = 0;
  const Status::Code opened = connect_before(fd, addr, deadline, stopFd, &err);
  if (opened != Status::kOk) {
    close(fd);
    return err != 0 ? failed_with(err) : PostResult{opened, {}};
  }
  return std::move(exchange(fd).result);
}

char* sendPost(const char* hostName, int port, const char* page, const char* postString) {
  addrinfo* res = nullptr;
  const int rc = resolve_ipv4(hostName, &res);
  if (rc != 0) {
    // getaddrinfo, not gethostbyname: the latter is not safe across threads.
    // The message keeps its historic name and has no line end.
    std::fprintf(stderr, " gethostbyname error for host: %s: %s", hostName, gai_strerror(rc));
    return nullptr;
  }
  char ip[INET_ADDRSTRLEN] = {0};
  const bool converted = first_ipv4_text(res, ip);
  if (!converted) {
    // No IPv4 address to connect to, so the exchange cannot happen.
    std::fprintf(stderr, "Error call inet_ntop \n");
    return nullptr;
  }

  const int sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sockfd < 0) {
    const int err = errno;
    std::fprintf(stderr, "Error creating socket (%d %s)\n", err, error_text(err).c_str());
    return nullptr;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &addr.sin_addr);

  char* reply = nullptr;
  // A refused or timed-out connect would only make the write fail; stop here
  // instead, with no message, and report the exchange as failed.
  if (connect_with_timeout(sockfd, addr, http_client_connect_timeout_ms()) == 0) {
    reply = process_http(sockfd, hostName, page, postString);
  }
  close(sockfd);
  return reply;
}

char* process_http(int sockfd, const char* host, const char* page, const char* poststr) {
  signal(SIGPIPE, SIG_IGN);
  set_socket_io_timeouts(sockfd, http_client_read_timeout_ms());

  const std::string request = format_request(host, page, poststr);
  if (request.empty() || !send_all(sockfd, request)) return nullptr;

  const std::size_t step = std::strlen(page) + kReadStep;
  std::string reply;
  std::string chunk(step, '\0');
  for (;;) {
    const ssize_t n = recv(sockfd, &chunk[0], step, 0);
    if (n == 0) break;  // the peer closed: the reply is complete
    if (n < 0 && errno == EINTR) continue;
    // A receive error or a silence past the read timeout. A partial reply is
    // dropped (null) rather than returned: a cut node text such as
    // "12@10.0.0" would be taken for a real answer, while null makes the
    // overlay repair its pointers to this peer.
    if (n < 0) return nullptr;
    reply.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return to_heap_text(reply);
}

char* getLocalIp() {
  // One result buffer per thread, so concurrent callers never share it.
  thread_local char ip[INET_ADDRSTRLEN];
  char name[kMaxHostName + 1] = {0};
  if (gethostname(name, kMaxHostName) != 0) return nullptr;
  addrinfo* res = nullptr;
  if (resolve_ipv4(name, &res) != 0) return nullptr;
  const bool converted = first_ipv4_text(res, ip);
  return converted ? ip : nullptr;
}
