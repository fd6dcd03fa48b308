// The embedded HTTP server: context, listening sockets, the master thread
// that accepts, the worker threads that serve, and the C interface.
//
// Each connection carries one request. Its head must arrive within the I/O
// timeout of being accepted, its body within the I/O timeout after the head;
// a client that is slower, sends a head above kMaxHead bytes, or closes early
// is disconnected without a reply (no effort is spent on broken requests).
// A parsable request that cannot be served gets a short status response.
#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "socket_io.h"
#include "static_files.h"

using NIMBRET::DHT::UTILS::MONGOOSE::Clock;
using NIMBRET::DHT::UTILS::MONGOOSE::HeadStatus;
using NIMBRET::DHT::UTILS::MONGOOSE::IoResult;
using NIMBRET::DHT::UTILS::MONGOOSE::RequestHead;
using NIMBRET::DHT::UTILS::MONGOOSE::UniqueFd;
namespace mgi = NIMBRET::DHT::UTILS::MONGOOSE;

namespace {

constexpr std::size_t kMaxCallbacks = 29;               // handler slots; the node binds fourteen
constexpr std::size_t kMaxListeners = 9;                // listening sockets per server
constexpr std::size_t kMaxQueued = 20;                  // accepted connections waiting for a worker
constexpr int kMaxWorkers = 100;                        // connections served at the same time
constexpr std::chrono::seconds kWorkerIdle{11};         // an idle worker ends after this
constexpr std::chrono::milliseconds kMasterWake{1000};  // the master checks for stop this often
constexpr std::chrono::milliseconds kDefaultIoTimeout{10000};    // head, body, one stalled write
constexpr std::chrono::milliseconds kMaxIoTimeout{3600 * 1000};  // cap for the option
constexpr std::chrono::milliseconds kDrainTimeout{
    2000};                                    // wait for the client's close after a reply
constexpr std::size_t kDrainLimit = 1 << 20;  // bytes dropped after a reply before closing anyway
constexpr std::size_t kMaxBody = 16 << 20;    // largest body; peer bodies are short texts
constexpr std::size_t kPrintfBuffer = 8192;   // mg_printf's formatting buffer
constexpr std::chrono::milliseconds kAcceptBackoff{100};  // pause when out of descriptors

// Lines of the fatal start-up errors; scripts watching the node match them.
constexpr int kLineTooManyListeners = 3748;
constexpr int kLineCannotBind = 3754;
constexpr int kLineSslPort = 3761;

struct Handler {
  std::string pattern;
  mg_callback_t callback;
  void* userData;
};

struct Pending {
  UniqueFd fd;
  sockaddr_in peer{};
};

[[noreturn]] void exit_at(int line) {
  std::printf("mongoose.cpp:%d => exit(-1)\n", line);
  std::fflush(stdout);
  std::exit(-1);
}

}  // namespace

// One server. mg_set_option, mg_set_uri_callback and mg_get_listening_port
// may run on any thread while the master and the workers serve; mg_stop runs
// once and destroys the context after every server thread has ended.
struct mg_context {
  UniqueFd stopFd;  // eventfd, readable for good once mg_stop began; every wait watches it
  UniqueFd wakeFd;  // eventfd that tells the master a listener was added
  std::atomic<bool> stopping{false};
  std::atomic<long long> ioTimeoutMs{kDefaultIoTimeout.count()};

  mutable std::mutex optionsMu;
  std::string root = ".";           // GUARDED_BY(optionsMu)
  std::vector<UniqueFd> listeners;  // GUARDED_BY(optionsMu); closed only after the master ended
  std::vector<int> listenerPorts;   // GUARDED_BY(optionsMu)

  std::mutex handlersMu;
  std::vector<Handler> handlers;  // GUARDED_BY(handlersMu); copied out before a handler runs

  // The connection queue and the worker set. Workers wait on queueNotEmpty,
  // the master on queueNotFull when kMaxQueued connections are waiting.
  std::mutex queueMu;
  std::condition_variable queueNotEmpty;
  std::condition_variable queueNotFull;
  std::deque<Pending> queue;                     // GUARDED_BY(queueMu)
  std::size_t idleWorkers = 0;                   // GUARDED_BY(queueMu)
  int numWorkers = 0;                            // GUARDED_BY(queueMu)
  std::map<unsigned long, std::thread> workers;  // GUARDED_BY(queueMu)
  std::vector<unsigned long> finishedWorkers;    // GUARDED_BY(queueMu); ended, to be joined
  unsigned long nextWorkerId = 0;                // GUARDED_BY(queueMu)

  std::thread master;  // started by mg_start, joined by mg_stop

  std::chrono::milliseconds ioTimeout() const {
    return std::chrono::milliseconds(ioTimeoutMs.load());
  }
};

// One accepted connection, used by one worker thread at a time.
struct mg_connection {
  mg_context* ctx = nullptr;
  int fd = -1;
  int stopFd = -1;
  std::chrono::milliseconds ioTimeout{kDefaultIoTimeout};
  RequestHead head;        // the parsed head; info's texts point into it
  std::vector<char> body;  // exactly the announced bytes, so overreads are caught
  char emptyBody[1] = {0};
  mg_request_info info{};
};

namespace {

void fill_info(mg_connection* conn, const sockaddr_in& peer) {
  mg_request_info& info = conn->info;
  RequestHead& head = conn->head;
  info.request_method = head.method.data();
  info.uri = head.path.data();
  info.query_string = head.query ? head.query->data() : nullptr;
  info.post_data = conn->body.empty() ? conn->emptyBody : conn->body.data();
  info.post_data_len = static_cast<int>(conn->body.size());
  info.remote_ip = static_cast<long>(ntohl(peer.sin_addr.s_addr));
  info.remote_port = ntohs(peer.sin_port);
  info.http_version_major = head.versionMajor;
  info.http_version_minor = head.versionMinor;
  info.num_headers = static_cast<int>(head.headers.size());
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    info.http_headers[i].name = head.headers[i].first.data();
    info.http_headers[i].value = head.headers[i].second.data();
  }
}

// Reads, dispatches and answers one request, then closes.
void serve(mg_context* ctx, Pending pending) {
  mg_connection conn;
  conn.ctx = ctx;
  conn.fd = pending.fd.get();
  conn.stopFd = ctx->stopFd.get();
  conn.ioTimeout = ctx->ioTimeout();
  auto drainDeadline = [&] { return Clock::now() + std::min(conn.ioTimeout, kDrainTimeout); };

  std::string buf;
  std::size_t headLen = 0;
  IoResult r = mgi::read_head(conn.fd, conn.stopFd, Clock::now() + conn.ioTimeout, mgi::kMaxHead,
                              &buf, &headLen);
  if (r != IoResult::kDone) return;  // too long, too slow or gone: no reply, close

  HeadStatus status =
      mgi::parse_head(std::string_view(buf).substr(0, headLen), kMaxBody, &conn.head);
  if (status != HeadStatus::kOk) {
    mgi::send_status(&conn, mgi::status_code(status), false);
    mgi::shutdown_and_drain(conn.fd, conn.stopFd, drainDeadline(), kDrainLimit);
    return;
  }

  if (conn.head.bodyLength > 0) {
    conn.body.resize(conn.head.bodyLength);
    std::size_t early = std::min(conn.body.size(), buf.size() - headLen);
    std::memcpy(conn.body.data(), buf.data() + headLen, early);
    r = mgi::read_exact(conn.fd, conn.stopFd, Clock::now() + conn.ioTimeout,
                        conn.body.data() + early, conn.body.size() - early);
    if (r != IoResult::kDone) return;  // short body: no reply, close
  }

  std::optional<Handler> handler;
  {
    std::lock_guard<std::mutex> lock(ctx->handlersMu);
    for (const Handler& h : ctx->handlers) {
      if (mgi::match_pattern(h.pattern, conn.head.path)) {
        handler = h;
        break;
      }
    }
  }
  const std::string& method = conn.head.method;
  if (handler) {
    fill_info(&conn, pending.peer);
    handler->callback(&conn, &conn.info, handler->userData);
  } else if (method == "PUT" || method == "DELETE") {
    // Writing below the root is never allowed; ask for credentials that
    // nothing accepts.
    mgi::send_status(&conn, 401, false, "WWW-Authenticate: Basic realm=\"nimbret\"\r\n");
  } else {
    std::string root;
    {
      std::lock_guard<std::mutex> lock(ctx->optionsMu);
      root = ctx->root;
    }
    mgi::serve_static(&conn, root, method, conn.head.path);
  }
  mgi::shutdown_and_drain(conn.fd, conn.stopFd, drainDeadline(), kDrainLimit);
}

void worker_loop(mg_context* ctx, unsigned long id) {
  for (;;) {
    Pending pending;
    {
      std::unique_lock<std::mutex> lock(ctx->queueMu);
      ++ctx->idleWorkers;
      bool ready = ctx->queueNotEmpty.wait_for(
          lock, kWorkerIdle, [ctx] { return ctx->stopping.load() || !ctx->queue.empty(); });
      --ctx->idleWorkers;
      if (ctx->stopping.load() || !ready) {
        --ctx->numWorkers;
        ctx->finishedWorkers.push_back(id);
        return;
      }
      pending = std::move(ctx->queue.front());
      ctx->queue.pop_front();
    }
    ctx->queueNotFull.notify_one();
    serve(ctx, std::move(pending));
  }
}

// Joins the workers that ended for idleness. Master thread only.
void reap_workers(mg_context* ctx) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(ctx->queueMu);
    for (unsigned long id : ctx->finishedWorkers) {
      auto it = ctx->workers.find(id);
      ended.push_back(std::move(it->second));
      ctx->workers.erase(it);
    }
    ctx->finishedWorkers.clear();
  }
  for (std::thread& t : ended) t.join();
}

// Queues one connection, waiting while the queue is full; starts a worker
// when no idle one is left for it.
void enqueue(mg_context* ctx, Pending pending) {
  std::unique_lock<std::mutex> lock(ctx->queueMu);
  ctx->queueNotFull.wait(lock,
                         [ctx] { return ctx->stopping.load() || ctx->queue.size() < kMaxQueued; });
  if (ctx->stopping.load()) return;  // the connection closes unanswered
  ctx->queue.push_back(std::move(pending));
  if (ctx->idleWorkers < ctx->queue.size() && ctx->numWorkers < kMaxWorkers) {
    unsigned long id = ctx->nextWorkerId++;
    try {
      ctx->workers.emplace(id, std::thread(worker_loop, ctx, id));
      ++ctx->numWorkers;
    } catch (const std::system_error& e) {
      // The running workers will get to the connection.
      std::fprintf(stderr, "cannot start a worker thread: %s\n", e.what());
    }
  }
  lock.unlock();
  ctx->queueNotEmpty.notify_one();
}

void accept_ready(mg_context* ctx, int listenFd) {
  while (!ctx->stopping.load()) {
    Pending pending;
    socklen_t len = sizeof pending.peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&pending.peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      std::fprintf(stderr, "accept: %s\n", mgi::error_text(errno).c_str());
      // Out of descriptors or memory: let connections end before trying again.
      std::this_thread::sleep_for(kAcceptBackoff);
      return;
    }
    pending.fd.reset(fd);
    enqueue(ctx, std::move(pending));
  }
}

void master_loop(mg_context* ctx) {
  while (!ctx->stopping.load()) {
    reap_workers(ctx);
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(ctx->optionsMu);
      for (const UniqueFd& l : ctx->listeners) fds.push_back({l.get(), POLLIN, 0});
    }
    std::size_t numListeners = fds.size();
    fds.push_back({ctx->wakeFd.get(), POLLIN, 0});
    fds.push_back({ctx->stopFd.get(), POLLIN, 0});
    int rc = poll(fds.data(), fds.size(), static_cast<int>(kMasterWake.count()));
    if (rc < 0) {
      if (errno != EINTR) std::fprintf(stderr, "poll: %s\n", mgi::error_text(errno).c_str());
      continue;
    }
    if (fds[numListeners + 1].revents != 0) break;
    if (fds[numListeners].revents != 0) {
      std::uint64_t count = 0;
      if (read(ctx->wakeFd.get(), &count, sizeof count) < 0) count = 0;  // just cleared
    }
    for (std::size_t i = 0; i < numListeners; ++i) {
      if (fds[i].revents != 0) accept_ready(ctx, fds[i].fd);
    }
  }
}

// Opens one listening socket on every IPv4 interface; ends the process when
// it cannot.
void add_listener(mg_context* ctx, const std::string& entry) {
  std::size_t open = 0;
  {
    std::lock_guard<std::mutex> lock(ctx->optionsMu);
    open = ctx->listeners.size();
  }
  if (open >= kMaxListeners) {
    std::fprintf(stderr, "Too many listeninig sockets\n");
    exit_at(kLineTooManyListeners);
  }
  if (!entry.empty() && entry.back() == 's') {
    std::fprintf(stderr,
                 "cannot add SSL socket, please specify -ssl_cert option BEFORE -ports option\n");
    exit_at(kLineSslPort);
  }
  constexpr long kMaxPort = 65535;
  bool numeric = !entry.empty() && entry.size() <= 5 &&
                 entry.find_first_not_of("0123456789") == std::string::npos;
  long port = numeric ? std::strtol(entry.c_str(), nullptr, 10) : -1;
  const char* failure = nullptr;
  int error = 0;
  UniqueFd fd;
  if (port < 0 || port > kMaxPort) {
    failure = "invalid port";
    error = EINVAL;
  } else {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!fd.valid()) {
      failure = "socket";
    } else if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      failure = "setsockopt";
    } else if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      failure = "bind";
    } else if (listen(fd.get(), SOMAXCONN) != 0) {
      failure = "listen";
    }
    error = errno;
  }
  if (failure != nullptr) {
    std::fprintf(stderr, "%s: port %s: %s\n", failure, entry.c_str(),
                 mgi::error_text(error).c_str());
    std::fprintf(stderr, "cannot bind to %s\n", entry.c_str());
    exit_at(kLineCannotBind);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  int actualPort = static_cast<int>(port);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    actualPort = ntohs(bound.sin_port);
  }
  std::lock_guard<std::mutex> lock(ctx->optionsMu);
  ctx->listeners.push_back(std::move(fd));
  ctx->listenerPorts.push_back(actualPort);
}

int set_ports(mg_context* ctx, std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string entry(value.substr(0, comma));
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty()) add_listener(ctx, entry);
  }
  std::uint64_t one = 1;
  if (write(ctx->wakeFd.get(), &one, sizeof one) < 0) {
    // The master sees the new listener at its next wake-up instead.
  }
  return 1;
}

}  // namespace

struct mg_context* mg_start(void) {
  auto ctx = std::make_unique<mg_context>();
  ctx->stopFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ctx->wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ctx->stopFd.valid() || !ctx->wakeFd.valid()) {
    std::fprintf(stderr, "cannot allocate mongoose context: %s\n", mgi::error_text(errno).c_str());
    return nullptr;
  }
  try {
    ctx->master = std::thread(master_loop, ctx.get());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot allocate mongoose context: %s\n", e.what());
    return nullptr;
  }
  return ctx.release();  // owned by the caller until mg_stop
}

void mg_stop(struct mg_context* raw) {
  if (raw == nullptr) return;
  std::unique_ptr<mg_context> ctx(raw);
  ctx->stopping.store(true);
  std::uint64_t one = 1;
  if (write(ctx->stopFd.get(), &one, sizeof one) < 0) {
    std::fprintf(stderr, "mg_stop: %s\n", mgi::error_text(errno).c_str());
  }
  { std::lock_guard<std::mutex> lock(ctx->queueMu); }
  ctx->queueNotEmpty.notify_all();
  ctx->queueNotFull.notify_all();
  ctx->master.join();
  std::map<unsigned long, std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(ctx->queueMu);
    workers.swap(ctx->workers);
  }
  for (auto& w : workers) w.second.join();
  // Queued connections and listeners close with the context.
}

int mg_set_option(struct mg_context* ctx, const char* name, const char* value) {
  if (ctx == nullptr || name == nullptr || value == nullptr) return 0;
  std::string_view option = name;
  if (option == "root") {
    std::lock_guard<std::mutex> lock(ctx->optionsMu);
    ctx->root = value;
    return 1;
  }
  if (option == "ports") return set_ports(ctx, value);
  if (option == "io_timeout_ms") {
    char* end = nullptr;
    errno = 0;
    long long ms = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || ms <= 0 || ms > kMaxIoTimeout.count()) {
      std::fprintf(stderr, "invalid io_timeout_ms: %s\n", value);
      return 0;
    }
    ctx->ioTimeoutMs.store(ms);
    return 1;
  }
  std::fprintf(stderr, "unknown option: %s\n", name);
  return -1;
}

void mg_set_uri_callback(struct mg_context* ctx, const char* uri_pattern, mg_callback_t callback,
                         void* user_data) {
  if (ctx == nullptr || uri_pattern == nullptr || callback == nullptr) {
    std::fprintf(stderr, "mg_set_uri_callback: missing pattern or handler\n");
    return;
  }
  std::lock_guard<std::mutex> lock(ctx->handlersMu);
  if (ctx->handlers.size() >= kMaxCallbacks) {
    std::fprintf(stderr, "Too many callbacks! Increase MAX_CALLBACKS.\n");
    return;
  }
  ctx->handlers.push_back({uri_pattern, callback, user_data});
}

int mg_printf(struct mg_connection* conn, const char* fmt, ...) {
  if (conn == nullptr || fmt == nullptr) return 0;
  char buf[kPrintfBuffer];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    std::fprintf(stderr, "mg_printf: cannot format the reply\n");
    return 0;
  }
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    std::fprintf(stderr, "mg_printf: reply of %d bytes cut to %zu bytes\n", n, sizeof buf - 1);
    n = static_cast<int>(sizeof buf - 1);
  }
  return mg_write(conn, buf, n);
}

int mg_write(struct mg_connection* conn, const void* buf, int len) {
  if (conn == nullptr || buf == nullptr || len <= 0) return 0;
  return static_cast<int>(mgi::send_all(conn->fd, conn->stopFd, static_cast<const char*>(buf),
                                        static_cast<std::size_t>(len), conn->ioTimeout));
}

char* mg_get_var(const struct mg_connection* conn, const char* name) {
  int len = 0;
  return mg_get_var_n(conn, name, &len);
}

char* mg_get_var_n(const struct mg_connection* conn, const char* name, int* len) {
  if (len != nullptr) *len = 0;
  if (conn == nullptr || name == nullptr) return nullptr;
  std::optional<std::string_view> query;
  if (conn->head.query) query = *conn->head.query;
  std::optional<std::string> value =
      mgi::lookup_var(query, std::string_view(conn->body.data(), conn->body.size()), name);
  if (!value) return nullptr;
  // A heap text in the C allocator: the caller releases it with mg_free.
  char* text = static_cast<char*>(std::malloc(value->size() + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, value->data(), value->size());
  text[value->size()] = '\0';
  if (len != nullptr) *len = static_cast<int>(value->size());
  return text;
}

void mg_free(char* text) { std::free(text); }

int mg_get_listening_port(const struct mg_context* ctx) {
  if (ctx == nullptr) return -1;
  std::lock_guard<std::mutex> lock(ctx->optionsMu);
  return ctx->listenerPorts.empty() ? -1 : ctx->listenerPorts.front();
}
