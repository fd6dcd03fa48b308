// The embedded HTTP server: context, listening sockets, the server threads
// that read and serve requests, and the C interface.
//
// Each connection carries one request. Every server thread waits on one
// epoll set holding the listening sockets and the connections whose request
// is still arriving (non-blocking, one-shot). The thread an event wakes
// reads what has arrived; when the request is whole it serves it itself
// (runs the handler or sends a file, writes the reply and closes) while the
// other threads go on waiting, so a request is never handed from thread to
// thread, and a client that sends slowly costs a socket and a few bytes,
// never a thread. Before a thread starts serving, it makes sure another one
// is waiting (up to kMaxThreads), so a handler that waits on a peer never
// leaves new connections unread.
//
// Limits that keep hostile clients from starving the node:
// - a head must arrive within the I/O timeout of the accept, the body within
//   the I/O timeout after the head; slower clients are closed without reply;
// - at most kMaxReading connections (kMaxReadingPerPeer from one address)
//   may be sending their request at once: beyond that the one that has been
//   sending longest is closed, so new requests still get in;
// - at most kMaxOpen connections at all: beyond that new ones are closed at
//   once;
// - bodies grow with the bytes that arrive (never from the announced
//   length), and all bodies held together stay under kMaxBodiesInFlight:
//   the request that would pass it gets 503.
// A thread that waited kWorkerIdle without an event ends, down to
// kWarmThreads; the kernel wakes the most recent waiter first, so under
// light traffic the others do reach their idle time.
#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "nimbret/dht/utils/mongoose_http_server/kept_connection.h"
#include "nimbret/dht/utils/mongoose_http_server/request_reader.h"
#include "socket_io.h"
#include "static_files.h"

using NIMBRET::DHT::UTILS::MONGOOSE::Clock;
using NIMBRET::DHT::UTILS::MONGOOSE::RequestHead;
using NIMBRET::DHT::UTILS::MONGOOSE::RequestReader;
using NIMBRET::DHT::UTILS::MONGOOSE::UniqueFd;
namespace mgi = NIMBRET::DHT::UTILS::MONGOOSE;

namespace {

constexpr std::size_t kMaxCallbacks = 40;        // handler slots; the node binds 31
constexpr std::size_t kMaxListeners = 9;         // listening sockets per server
constexpr int kMaxThreads = 101;                 // 100 serving at once, and one still waiting
constexpr char kThreadName[] = "nimbret-http";  // 15 bytes at most
constexpr int kWarmThreads = 2;                  // idle threads kept for the next requests
constexpr std::chrono::seconds kWorkerIdle{11};  // an idle thread beyond those ends after this (option)
constexpr std::chrono::milliseconds kSweepEvery{100};  // the least time between two sweeps of deadlines
constexpr std::chrono::milliseconds kDefaultIoTimeout{10000};    // head, body, one stalled write
constexpr std::chrono::milliseconds kMaxIoTimeout{3600 * 1000};  // cap for the options
constexpr std::chrono::milliseconds kDrainTimeout{2000};  // wait for the client's close after a reply
constexpr std::size_t kDrainLimit = 1 << 20;              // bytes dropped after a reply before closing anyway
constexpr std::size_t kMaxBody = 16 << 20;                // largest body; peer bodies are short texts
constexpr std::size_t kMaxBodiesInFlight = 32 << 20;      // all bodies held at once
constexpr int kMaxOpen = 512;                             // connections at once, in every state
constexpr std::size_t kMaxReading = 384;                  // of them still sending their request
constexpr std::size_t kMaxReadingPerPeer = 128;           // of those, from one address
constexpr std::size_t kReadBatch = 256 * 1024;            // bytes read per event, for fairness
constexpr std::size_t kReadChunk = 16384;                 // one recv
constexpr std::size_t kPrintfBuffer = 8192;               // mg_printf's formatting buffer
constexpr std::size_t kCoalesce = 16384;                  // small writes gathered into one send
constexpr std::chrono::milliseconds kAcceptBackoff{100};  // pause when out of descriptors
constexpr int kDeferAcceptSeconds = 1;  // a silent new connection is handed over after about this
constexpr std::size_t kMaxPacedWaiting = 64;  // paced requests waiting their turn; beyond, 503
constexpr int kPacedBurst = 8;                // paced requests served back to back after a quiet spell
constexpr long long kMaxPacedPerSecond = 100000;

// Lines of the fatal start-up errors; scripts watching the node match them.
constexpr int kLineTooManyListeners = 3748;
constexpr int kLineCannotBind = 3754;
constexpr int kLineSslPort = 3761;

// What an epoll event stands for, in the high half of its data; the low half
// is the descriptor. A connection's event carries its Reading instead.
enum EventKind : std::uint64_t { kListener = 1, kStop = 2, kSweep = 3 };
std::uint64_t tag(EventKind kind, int fd) { return (std::uint64_t{kind} << 32) | static_cast<std::uint32_t>(fd); }

struct Handler {
  std::string pattern;
  mg_callback_t callback;
  void* userData;
};

// A complete request (or a status to answer).
struct Task {
  UniqueFd fd;
  sockaddr_in peer{};
  RequestHead head;
  std::vector<char> body;
  int status = 0;  // not 0: answer this status instead of serving the request
  bool armed = false;  // the descriptor is known to epoll (a one-shot spent)
  bool pipelined = false;  // bytes came after the request: the connection is not kept
};

// A connection whose request is still arriving. Exactly one thread holds it
// at a time: the one that accepted it, then each one its (one-shot) event
// wakes. Others reach it only through the registry, and only to shut its
// socket down, which makes its holder close it.
struct Reading {
  UniqueFd fd;
  sockaddr_in peer{};
  std::uint32_t peerAddr = 0;
  RequestReader reader{kMaxBody};
  std::size_t counted = 0;   // body bytes added to the context's bodyBytes
  bool armed = false;        // known to epoll
  // Passed from holder to holder through epoll, whose event may reach the
  // next holder before the arming thread's epoll_ctl has returned: the next
  // holder waits until the arming thread says it is done (release/acquire),
  // so that nothing, not even a close of the descriptor, overlaps it.
  std::atomic<bool> settled{true};
  Clock::time_point deadline;  // for the head, then for the body
  // Registry fields, GUARDED_BY(mg_context::registryMu) once registered.
  bool registered = false;  // waits for more bytes: counted against the limits and swept
  bool kept = false;        // a kept connection waiting for its next request (set before it is registered)
  bool kicked = false;  // shut down for being late or giving way
  std::list<Reading*>::iterator order;
};

[[noreturn]] void exit_at(int line) {
  std::printf("mongoose.cpp:%d => exit(-1)\n", line);
  std::fflush(stdout);
  std::exit(-1);
}

}  // namespace

// One server. mg_set_option, mg_set_uri_callback and mg_get_listening_port
// may run on any thread while the server threads serve; mg_stop runs once
// and destroys the context after every server thread has ended.
struct mg_context {
  UniqueFd stopFd;   // eventfd, readable for good once mg_stop began; every wait watches it
  UniqueFd epollFd;  // listeners, connections still arriving, stopFd, sweepFd
  UniqueFd sweepFd;  // timerfd, armed for the earliest deadline of an arriving request
  std::atomic<bool> stopping{false};
  std::atomic<bool> refusing{false};  // mg_refuse_new: no more connections, none kept
  std::atomic<long long> ioTimeoutMs{kDefaultIoTimeout.count()};
  std::atomic<long long> workerIdleMs{std::chrono::milliseconds(kWorkerIdle).count()};
  std::atomic<int> open{0};               // connections alive, in any state
  std::atomic<std::size_t> bodyBytes{0};  // body bytes held, arriving or being served
  std::atomic<int> waiting{0};            // threads in epoll_wait

  mutable std::mutex optionsMu;
  std::string root = ".";           // GUARDED_BY(optionsMu)
  std::string staticPath = "/";     // GUARDED_BY(optionsMu): files are served below this path only
  std::vector<UniqueFd> listeners;  // GUARDED_BY(optionsMu); closed only after every thread ended
  std::vector<int> listenerPorts;   // GUARDED_BY(optionsMu)

  std::mutex handlersMu;
  std::vector<Handler> handlers;  // GUARDED_BY(handlersMu); copied out before a handler runs
  mg_check_t check = nullptr;     // GUARDED_BY(handlersMu)
  void* checkData = nullptr;      // GUARDED_BY(handlersMu)
  mg_observer_t observer = nullptr;  // GUARDED_BY(handlersMu)
  void* observerData = nullptr;      // GUARDED_BY(handlersMu)

  // Connections still arriving, in the order they were accepted.
  std::mutex registryMu;
  std::list<Reading*> arriving;                    // GUARDED_BY(registryMu)
  std::unordered_map<std::uint32_t, int> perPeer;  // GUARDED_BY(registryMu): of those not kicked
  std::size_t live = 0;                            // GUARDED_BY(registryMu): arriving, not kicked
  std::optional<Clock::time_point> sweepAt;        // GUARDED_BY(registryMu): when sweepFd is armed for

  // Paced requests (option "paced_paths"): served one at a time, at most
  // pacedPerSecond a second, in arrival order; the others wait without a
  // thread, so a storm of them leaves the rest of the server its cores.
  std::mutex pacedMu;
  std::set<std::string, std::less<>> pacedPaths;  // GUARDED_BY(pacedMu)
  long long pacedPerSecond = 0;                    // GUARDED_BY(pacedMu); 0: not paced
  struct Lane {
    std::deque<Task> waiting;
    bool serving = false;      // a thread serves this queue
    Clock::time_point next{};  // the earliest start, burst aside
  };
  // One lane per paced path, so a handler of one may ask another (the ring
  // page asks other nodes for their figures) without waiting behind itself.
  std::map<std::string, Lane, std::less<>> lanes;  // GUARDED_BY(pacedMu)

  std::mutex threadsMu;
  std::map<unsigned long, std::thread> threads;  // GUARDED_BY(threadsMu)
  unsigned long nextThreadId = 0;                // GUARDED_BY(threadsMu)
  int running = 0;                               // GUARDED_BY(threadsMu): threads not yet ended

  std::chrono::milliseconds ioTimeout() const { return std::chrono::milliseconds(ioTimeoutMs.load()); }
};

// One connection being served, used by one server thread.
struct mg_connection {
  mg_context* ctx = nullptr;
  int fd = -1;
  int stopFd = -1;
  std::chrono::milliseconds ioTimeout{kDefaultIoTimeout};
  RequestHead head;        // the parsed head; info's texts point into it
  std::vector<char> body;  // exactly the announced bytes, so overreads are caught
  char emptyBody[1] = {0};
  mg_request_info info{};
  std::string out;      // small writes gathered for one send
  bool broken = false;  // a send failed: the client is gone
  // The client asked to keep the connection (mgi::kKeepHeader): the whole
  // reply is gathered, then sent framed with its length and this token.
  std::string keepToken;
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
  tcp_info tcp {};
  socklen_t tcpLen = sizeof tcp;
  info.waited_ms = getsockopt(conn->fd, IPPROTO_TCP, TCP_INFO, &tcp, &tcpLen) == 0
                       ? static_cast<int>(std::min<uint32_t>(tcp.tcpi_last_data_recv, INT32_MAX))
                       : -1;
  info.http_version_major = head.versionMajor;
  info.http_version_minor = head.versionMinor;
  info.num_headers = static_cast<int>(head.headers.size());
  for (std::size_t i = 0; i < head.headers.size(); ++i) {
    info.http_headers[i].name = head.headers[i].first.data();
    info.http_headers[i].value = head.headers[i].second.data();
  }
}

bool flush(mg_connection* conn) {
  if (conn->out.empty() || conn->broken) return !conn->broken;
  const std::size_t sent = mgi::send_all(conn->fd, conn->stopFd, conn->out.data(), conn->out.size(), conn->ioTimeout);
  conn->broken = sent < conn->out.size();
  conn->out.clear();
  return !conn->broken;
}

bool under(const std::string& path, const std::string& prefix) {
  if (prefix == "/") return true;
  return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Closes a served connection: at once when the client sent nothing more
// (the usual case), else politely, so unread bytes do not reset the reply
// away.
void finish(mg_connection* conn, UniqueFd& fd) {
  char probe;
  ssize_t n = recv(conn->fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n > 0) {
    mgi::shutdown_and_drain(conn->fd, conn->stopFd, Clock::now() + std::min(conn->ioTimeout, kDrainTimeout),
                            kDrainLimit);
  }
  fd.reset();
}

void wait_for_next(mg_context* ctx, UniqueFd fd, const sockaddr_in& peer, bool armed);

// Runs one request (or answers its status), then closes, or waits for the
// next request when the client asked to keep the connection.
void serve(mg_context* ctx, Task& task) {
  mg_connection conn;
  conn.ctx = ctx;
  conn.fd = task.fd.get();
  conn.stopFd = ctx->stopFd.get();
  conn.ioTimeout = ctx->ioTimeout();
  conn.head = std::move(task.head);
  conn.body = std::move(task.body);

  mg_observer_t observer = nullptr;
  void* observerData = nullptr;
  if (task.status != 0) {
    mgi::send_status(&conn, task.status, false);
    std::lock_guard<std::mutex> lock(ctx->handlersMu);
    observer = ctx->observer;
    observerData = ctx->observerData;
  } else {
    std::optional<Handler> handler;
    mg_check_t check = nullptr;
    void* checkData = nullptr;
    {
      std::lock_guard<std::mutex> lock(ctx->handlersMu);
      check = ctx->check;
      checkData = ctx->checkData;
      observer = ctx->observer;
      observerData = ctx->observerData;
      for (const Handler& h : ctx->handlers) {
        if (mgi::match_pattern(h.pattern, conn.head.path)) {
          handler = h;
          break;
        }
      }
    }
    const std::string& method = conn.head.method;
    std::string root, staticPath;
    if (!handler) {
      std::lock_guard<std::mutex> lock(ctx->optionsMu);
      root = ctx->root;
      staticPath = ctx->staticPath;
    }
    if (handler && !task.pipelined) conn.keepToken = mgi::keep_token(conn.head);
    if (check != nullptr) fill_info(&conn, task.peer);
    if (check != nullptr && check(&conn, &conn.info, checkData) == 0) {
      // Refused; the check has answered.
    } else if (handler) {
      if (check == nullptr) fill_info(&conn, task.peer);
      handler->callback(&conn, &conn.info, handler->userData);
    } else if (!under(conn.head.path, staticPath)) {
      // Nothing outside the served files is looked at, whatever is there.
      mgi::send_status(&conn, 404, method == "HEAD");
    } else if (method == "PUT" || method == "DELETE") {
      // Writing below the root is never allowed; ask for credentials that
      // nothing accepts.
      mgi::send_status(&conn, 401, false, "WWW-Authenticate: Basic realm=\"nimbret\"\r\n");
    } else {
      mgi::serve_static(&conn, root, staticPath, method, conn.head.path);
    }
  }
  const bool keep = !conn.keepToken.empty();
  if (keep) {
    const std::string head = mgi::framed_head(conn.keepToken, conn.out.size());
    conn.out.insert(0, head);
  }
  flush(&conn);
  if (observer != nullptr) observer(task.status != 0 ? nullptr : conn.head.path.c_str(), observerData);
  ctx->bodyBytes -= conn.body.size();
  // Near the limit of open connections, none is kept: an idle one would
  // crowd out new clients.
  if (keep && !conn.broken && !ctx->stopping.load() && !ctx->refusing.load() && ctx->open.load() < kMaxOpen * 3 / 4) {
    wait_for_next(ctx, std::move(task.fd), task.peer, task.armed);
    return;
  }
  finish(&conn, task.fd);
  --ctx->open;
}


// ---- the registry of arriving connections ----

// Arms the sweep for `when` (at once when it is past), or stops it.
// REQUIRES: registryMu held.
void set_sweep(mg_context* ctx, std::optional<Clock::time_point> when) {
  itimerspec at{};
  if (when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*when - Clock::now()).count();
    const long long wait = std::max<long long>(ns, 1);  // 0 would disarm it
    at.it_value.tv_sec = static_cast<time_t>(wait / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(wait % 1000000000);
  }
  ctx->sweepAt = when;
  timerfd_settime(ctx->sweepFd.get(), 0, &at, nullptr);
}

// Shuts the socket down; its holder sees the end and closes it. It counts
// no more against the limits from now on. REQUIRES: registryMu held.
void kick(mg_context* ctx, Reading* r) {
  r->kicked = true;
  shutdown(r->fd.get(), SHUT_RDWR);
  if (--ctx->perPeer[r->peerAddr] <= 0) ctx->perPeer.erase(r->peerAddr);
  --ctx->live;
}

// The oldest connection still counted, from `addr` (or any when null).
// REQUIRES: registryMu held.
Reading* oldest(mg_context* ctx, const std::uint32_t* addr) {
  for (Reading* r : ctx->arriving) {
    if (!r->kicked && (addr == nullptr || r->peerAddr == *addr)) return r;
  }
  return nullptr;
}

// Enters a new connection; first the one that has been sending longest
// (from its address, or at all) gives way when a limit is reached.
void enter(mg_context* ctx, Reading* r) {
  std::lock_guard<std::mutex> lock(ctx->registryMu);
  if (static_cast<std::size_t>(ctx->perPeer[r->peerAddr]) >= kMaxReadingPerPeer) {
    if (Reading* old = oldest(ctx, &r->peerAddr)) kick(ctx, old);
  }
  if (ctx->live >= kMaxReading) {
    if (Reading* old = oldest(ctx, nullptr)) kick(ctx, old);
  }
  ++ctx->perPeer[r->peerAddr];
  ++ctx->live;
  if (!ctx->sweepAt || r->deadline < *ctx->sweepAt) set_sweep(ctx, r->deadline);
  ctx->arriving.push_back(r);
  r->order = std::prev(ctx->arriving.end());
  r->registered = true;
}

void leave(mg_context* ctx, Reading* r) {
  if (!r->registered) return;
  std::lock_guard<std::mutex> lock(ctx->registryMu);
  ctx->arriving.erase(r->order);
  r->registered = false;
  if (!r->kicked) {
    if (--ctx->perPeer[r->peerAddr] <= 0) ctx->perPeer.erase(r->peerAddr);
    --ctx->live;
  }
}

// Shuts down every connection whose request is overdue, and arms the next
// sweep for the earliest deadline left (a deadline moved later, as a head's
// completion does, only makes a sweep find nothing due). The timer is
// registered one-shot: a tick wakes one thread, never every waiting one.
void sweep(mg_context* ctx) {
  std::uint64_t ticks = 0;
  if (read(ctx->sweepFd.get(), &ticks, sizeof ticks) >= 0) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(ctx->registryMu);
    std::optional<Clock::time_point> next;
    for (Reading* r : ctx->arriving) {
      if (r->kicked) continue;
      if (r->deadline <= now) {
        kick(ctx, r);
      } else if (!next || r->deadline < *next) {
        next = r->deadline;
      }
    }
    if (next) next = std::max(*next, now + kSweepEvery);
    set_sweep(ctx, next);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = tag(kSweep, ctx->sweepFd.get());
  epoll_ctl(ctx->epollFd.get(), EPOLL_CTL_MOD, ctx->sweepFd.get(), &ev);
}

// ---- threads ----

void server_thread(mg_context* ctx, unsigned long id);

// Starts one more server thread. REQUIRES: threadsMu held.
bool spawn(mg_context* ctx) {
  if (ctx->running >= kMaxThreads) return false;
  unsigned long id = ctx->nextThreadId++;
  try {
    ctx->threads.emplace(id, std::thread(server_thread, ctx, id));
    ++ctx->running;
    return true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start a server thread: %s\n", e.what());
    return false;
  }
}

// Before this thread starts serving: another one must be left waiting.
void keep_one_waiting(mg_context* ctx) {
  if (ctx->waiting.load() > 0 || ctx->stopping.load()) return;
  std::lock_guard<std::mutex> lock(ctx->threadsMu);
  spawn(ctx);
}

// ---- reading and serving ----

void close_reading(mg_context* ctx, std::unique_ptr<Reading> r) {
  leave(ctx, r.get());
  ctx->bodyBytes -= r->counted;
  --ctx->open;
}

// Sleeps until `when`, or less when the server stops. False once it stops.
bool sleep_until(mg_context* ctx, Clock::time_point when) {
  for (;;) {
    if (ctx->stopping.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{ctx->stopFd.get(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

// Queues a paced request; the thread that finds nobody serving the queue
// serves it until it is empty, one request per slot. Returns false when the
// request is not paced (the caller serves it).
bool pace(mg_context* ctx, Task& task) {
  mg_context::Lane* lane = nullptr;
  {
    std::lock_guard<std::mutex> lock(ctx->pacedMu);
    if (ctx->pacedPerSecond <= 0 || ctx->pacedPaths.count(task.head.path) == 0) return false;
    lane = &ctx->lanes[task.head.path];  // never erased while the server runs
    if (lane->waiting.size() >= kMaxPacedWaiting) {
      task.status = 503;  // too many already wait: try again later
      ctx->bodyBytes -= task.body.size();
      task.body.clear();
      return false;
    }
    lane->waiting.push_back(std::move(task));
    if (lane->serving) return true;
    lane->serving = true;
  }
  keep_one_waiting(ctx);
  for (;;) {
    Task next;
    Clock::time_point start;
    {
      std::lock_guard<std::mutex> lock(ctx->pacedMu);
      if (lane->waiting.empty() || ctx->stopping.load()) {
        lane->serving = false;
        return true;  // mg_stop closes whatever still waits
      }
      next = std::move(lane->waiting.front());
      lane->waiting.pop_front();
      // A slot every 1/rate; up to kPacedBurst of them saved up while quiet.
      // (The rate may have been set to 0 since: what waits goes at once.)
      Clock::duration slot = Clock::duration::zero();
      if (ctx->pacedPerSecond > 0) slot = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / ctx->pacedPerSecond;
      const Clock::time_point earliest = Clock::now() - slot * kPacedBurst;
      lane->next = std::max(lane->next, earliest);
      start = lane->next;
      lane->next += slot;
    }
    if (!sleep_until(ctx, start)) {
      ctx->bodyBytes -= next.body.size();
      --ctx->open;  // closed unanswered: the server stops
      std::lock_guard<std::mutex> lock(ctx->pacedMu);
      lane->serving = false;
      return true;
    }
    serve(ctx, next);
  }
}

// Serves what `r` has become: its request, or the status that answers it.
void serve_reading(mg_context* ctx, std::unique_ptr<Reading> r, int status) {
  leave(ctx, r.get());
  Task task;
  task.fd.reset(r->fd.release());  // a one-shot registration goes away with the close
  task.peer = r->peer;
  task.armed = r->armed;
  task.status = status;
  if (status == 0) {
    task.pipelined = r->reader.dropped() > 0;
    task.head = std::move(r->reader.head());
    task.body = std::move(r->reader.body());
  } else {
    ctx->bodyBytes -= r->counted;
  }
  r.reset();
  if (status == 0 && pace(ctx, task)) return;
  keep_one_waiting(ctx);
  serve(ctx, task);
}

// Hands a registered connection to epoll until its next bytes come; the
// thread their event wakes holds it then.
void wait_for_bytes(mg_context* ctx, std::unique_ptr<Reading> r) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = r.get();
  const int op = r->armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  r->armed = true;
  // The next event may come before epoll_ctl returns: its thread waits for
  // `settled` before it touches `r`.
  const int fd = r->fd.get();
  r->settled.store(false, std::memory_order_release);
  Reading* held = r.release();
  if (epoll_ctl(ctx->epollFd.get(), op, fd, &ev) != 0) {
    std::fprintf(stderr, "epoll_ctl: %s\n", mgi::error_text(errno).c_str());
    close_reading(ctx, std::unique_ptr<Reading>(held));
    return;
  }
  held->settled.store(true, std::memory_order_release);
}

// Reads what has arrived on a connection this thread holds; serves it when
// whole, else waits for more (the thread then lets go of it).
void read_more(mg_context* ctx, std::unique_ptr<Reading> r) {
  char chunk[kReadChunk];
  std::size_t taken = 0;
  while (taken < kReadBatch) {
    ssize_t n = recv(r->fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) {
      close_reading(ctx, std::move(r));  // closed (or kicked) before the request was whole: no reply
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close_reading(ctx, std::move(r));
      return;
    }
    taken += static_cast<std::size_t>(n);
    const bool wasHead = r->reader.state() == RequestReader::State::kHead;
    if (!wasHead && ctx->bodyBytes.load() + static_cast<std::size_t>(n) > kMaxBodiesInFlight) {
      serve_reading(ctx, std::move(r), 503);  // memory for bodies is spent: try again later
      return;
    }
    RequestReader::State state = r->reader.feed(chunk, static_cast<std::size_t>(n));
    const std::size_t held = r->reader.bodyBytes();
    ctx->bodyBytes += held - r->counted;
    r->counted = held;
    if (state == RequestReader::State::kDone) {
      serve_reading(ctx, std::move(r), 0);
      return;
    }
    if (state == RequestReader::State::kFailed) {
      // Read before `r` is moved: the order in which arguments are
      // evaluated is unspecified (aarch64 builds move it first).
      const int status = r->reader.failStatus();
      if (status == 0) {
        close_reading(ctx, std::move(r));
      } else {
        serve_reading(ctx, std::move(r), status);
      }
      return;
    }
    if (wasHead && state == RequestReader::State::kBody) {
      // The head is whole: the body has its own time from now on.
      std::unique_lock<std::mutex> lock(ctx->registryMu, std::defer_lock);
      if (r->registered) lock.lock();
      r->deadline = Clock::now() + ctx->ioTimeout();
    }
  }
  // More is to come: wait for it, one event at a time, counted against the
  // limits of arriving requests (a request that came whole never is).
  if (!r->registered) enter(ctx, r.get());
  wait_for_bytes(ctx, std::move(r));
}

// A kept connection waits for its next request like a new one, without a
// thread, and is closed when none comes within the I/O timeout. Its bytes
// are read by the next event, never here: a client sending request after
// request must not make this thread's stack grow.
void wait_for_next(mg_context* ctx, UniqueFd fd, const sockaddr_in& peer, bool armed) {
  auto r = std::make_unique<Reading>();
  r->fd = std::move(fd);
  r->peer = peer;
  r->peerAddr = peer.sin_addr.s_addr;
  r->deadline = Clock::now() + ctx->ioTimeout();
  r->armed = armed;
  r->kept = true;
  enter(ctx, r.get());
  wait_for_bytes(ctx, std::move(r));
}

void accept_one(mg_context* ctx, int listenFd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Armed again at once: the next connection wakes another thread while
  // this one reads and serves.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = tag(kListener, listenFd);
  epoll_ctl(ctx->epollFd.get(), EPOLL_CTL_MOD, listenFd, &ev);
  if (fd < 0) {
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) return;
    std::fprintf(stderr, "accept: %s\n", mgi::error_text(errno).c_str());
    // Out of descriptors or memory: let connections end before trying again.
    std::this_thread::sleep_for(kAcceptBackoff);
    return;
  }
  if (ctx->open.load() >= kMaxOpen) {
    close(fd);  // refused at once: the node is at its limit
    return;
  }
  ++ctx->open;
  auto r = std::make_unique<Reading>();
  r->fd.reset(fd);
  r->peer = peer;
  r->peerAddr = peer.sin_addr.s_addr;
  r->deadline = Clock::now() + ctx->ioTimeout();
  read_more(ctx, std::move(r));  // the request is often there already
}

void server_thread(mg_context* ctx, unsigned long id) {
  pthread_setname_np(pthread_self(), kThreadName);  // what top -H and the tests see
  auto lastEvent = Clock::now();
  for (;;) {
    epoll_event ev{};
    ++ctx->waiting;
    const long long idleMs = ctx->workerIdleMs.load();
    int n = epoll_wait(ctx->epollFd.get(), &ev, 1, static_cast<int>(std::min(idleMs, 60000LL)));
    --ctx->waiting;
    if (ctx->stopping.load()) break;
    if (n < 0) {
      if (errno != EINTR) std::fprintf(stderr, "epoll_wait: %s\n", mgi::error_text(errno).c_str());
      continue;
    }
    if (n == 0) {
      if (Clock::now() - lastEvent < std::chrono::milliseconds(idleMs)) continue;
      std::lock_guard<std::mutex> lock(ctx->threadsMu);
      if (ctx->running > kWarmThreads) {
        --ctx->running;
        // Detached: nobody has to join it, so a process that ends at any
        // moment (a leaving node calls _exit) leaves no ended thread
        // unjoined. Nothing below touches the context. If mg_stop already
        // took it to join, it is not in the map and mg_stop joins it.
        auto self = ctx->threads.find(id);
        if (self != ctx->threads.end()) {
          self->second.detach();
          ctx->threads.erase(self);
        }
        return;
      }
      continue;
    }
    lastEvent = Clock::now();
    const std::uint64_t data = ev.data.u64;
    switch (data >> 32) {
      case kStop: break;
      case kSweep: sweep(ctx); continue;
      case kListener: accept_one(ctx, static_cast<int>(data & 0xffffffffu)); continue;
      default: {
        std::unique_ptr<Reading> r(static_cast<Reading*>(ev.data.ptr));
        // The arming thread is inside epoll_ctl for a few microseconds at most.
        while (!r->settled.load(std::memory_order_acquire)) std::this_thread::yield();
        read_more(ctx, std::move(r));
        continue;
      }
    }
    break;  // stop
  }
  std::lock_guard<std::mutex> lock(ctx->threadsMu);
  --ctx->running;  // mg_stop joins it
}

// Tells, after the server's own lines, what a port in use means here: the
// port is taken by another program, or by a connection this machine opened
// from it, which happens to ports in the kernel's range for outgoing
// connections.
void explain_port_in_use(const std::string& address, long port) {
  long low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%ld %ld", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  const bool outgoing = port >= low && port <= high;
  std::fprintf(stderr,
               "nimbret-dht: port %ld%s%s is in use (by another program%s); start the node on a port below %ld "
               "or above %ld, which this machine never takes for its outgoing connections\n",
               port, address.empty() ? "" : " on ", address.c_str(),
               outgoing ? ", or by an outgoing connection, as it lies in this machine's range for them" : "", low,
               high);
}

// Opens one listening socket for an entry "PORT" (every IPv4 interface) or
// "ADDRESS:PORT" (that IPv4 address only); ends the process when it cannot.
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
  const std::size_t colon = entry.rfind(':');
  const std::string address = colon == std::string::npos ? std::string() : entry.substr(0, colon);
  const std::string portText = colon == std::string::npos ? entry : entry.substr(colon + 1);
  in_addr host{};
  host.s_addr = htonl(INADDR_ANY);
  const bool addressOk = address.empty() || inet_pton(AF_INET, address.c_str(), &host) == 1;
  bool numeric = addressOk && !portText.empty() && portText.size() <= 5 &&
                 portText.find_first_not_of("0123456789") == std::string::npos;
  long port = numeric ? std::strtol(portText.c_str(), nullptr, 10) : -1;
  const char* failure = nullptr;
  int error = 0;
  UniqueFd fd;
  if (!addressOk) {
    failure = "invalid address";
    error = EINVAL;
  } else if (port < 0 || port > kMaxPort) {
    failure = "invalid port";
    error = EINVAL;
  } else {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = host;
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
    if (failure == nullptr) {
      // A connection is handed over once its first bytes are there: every
      // client speaks first, so a thread woken for it finds its request
      // instead of going back to sleep. One that sends nothing is held by the
      // kernel meanwhile, not by the node.
      int deferSeconds = kDeferAcceptSeconds;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    }
  }
  if (failure != nullptr) {
    std::fprintf(stderr, "%s: port %s: %s\n", failure, entry.c_str(),
                 mgi::error_text(error).c_str());
    std::fprintf(stderr, "cannot bind to %s\n", portText.c_str());
    if (error == EADDRINUSE) explain_port_in_use(address, port);
    exit_at(kLineCannotBind);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  int actualPort = static_cast<int>(port);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    actualPort = ntohs(bound.sin_port);
  }
  // Every server thread waits on the one epoll set. The listener is one
  // shot: the thread it wakes takes one connection and arms it again, so
  // each connection wakes one thread (a listener always armed would wake
  // every waiting thread for the same connection).
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = tag(kListener, fd.get());
  if (epoll_ctl(ctx->epollFd.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    std::fprintf(stderr, "epoll_ctl: port %s: %s\n", entry.c_str(), mgi::error_text(errno).c_str());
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
  return 1;
}

}  // namespace

struct mg_context* mg_start(void) {
  auto ctx = std::make_unique<mg_context>();
  ctx->stopFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ctx->epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
  ctx->sweepFd.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!ctx->stopFd.valid() || !ctx->epollFd.valid() || !ctx->sweepFd.valid()) {
    std::fprintf(stderr, "cannot allocate mongoose context: %s\n", mgi::error_text(errno).c_str());
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered and never read: every waiter sees it
  ev.data.u64 = tag(kStop, ctx->stopFd.get());
  epoll_ctl(ctx->epollFd.get(), EPOLL_CTL_ADD, ctx->stopFd.get(), &ev);
  ev.events = EPOLLIN | EPOLLONESHOT;  // sweep() arms it again
  ev.data.u64 = tag(kSweep, ctx->sweepFd.get());
  epoll_ctl(ctx->epollFd.get(), EPOLL_CTL_ADD, ctx->sweepFd.get(), &ev);
  {
    std::lock_guard<std::mutex> lock(ctx->threadsMu);
    if (!spawn(ctx.get())) {
      std::fprintf(stderr, "cannot allocate mongoose context: no server thread\n");
      return nullptr;
    }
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
  // Every thread sees the stop at its next wait; a serving one ends its
  // request first (its waits watch the stop descriptor too).
  std::map<unsigned long, std::thread> threads;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(ctx->threadsMu);
      threads.merge(ctx->threads);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.second.join();
    threads.clear();
  }
  // Connections still arriving are closed by their registrations' owners
  // going away: whatever epoll still holds closes with the context.
  std::lock_guard<std::mutex> lock(ctx->registryMu);
  for (Reading* r : ctx->arriving) delete r;
  ctx->arriving.clear();
  std::lock_guard<std::mutex> pacedLock(ctx->pacedMu);
  ctx->lanes.clear();  // closes what still waits
}

void mg_refuse_new(struct mg_context* ctx) {
  if (ctx == nullptr || ctx->refusing.exchange(true)) return;
  {
    // Taken out of epoll and shut down, not closed: a thread may be about
    // to accept on one, and the descriptor must not be reused meanwhile.
    std::lock_guard<std::mutex> lock(ctx->optionsMu);
    for (const UniqueFd& l : ctx->listeners) {
      epoll_ctl(ctx->epollFd.get(), EPOLL_CTL_DEL, l.get(), nullptr);
      shutdown(l.get(), SHUT_RDWR);
    }
  }
  std::lock_guard<std::mutex> lock(ctx->registryMu);
  for (Reading* r : ctx->arriving) {
    if (r->kept && !r->kicked) kick(ctx, r);
  }
}

int mg_set_option(struct mg_context* ctx, const char* name, const char* value) {
  if (ctx == nullptr || name == nullptr || value == nullptr) return 0;
  std::string_view option = name;
  if (option == "root") {
    std::lock_guard<std::mutex> lock(ctx->optionsMu);
    ctx->root = value;
    return 1;
  }
  if (option == "static_path") {
    std::string path = value;
    if (path.empty() || path[0] != '/' || path != mgi::clean_path(path) ||
        (path.size() > 1 && path.back() == '/')) {
      std::fprintf(stderr, "invalid static_path: %s\n", value);
      return 0;
    }
    std::lock_guard<std::mutex> lock(ctx->optionsMu);
    ctx->staticPath = path;
    return 1;
  }
  if (option == "ports") return set_ports(ctx, value);
  if (option == "paced_paths") {
    std::set<std::string, std::less<>> paths;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string path(rest.substr(0, comma));
      if (path.empty() || path[0] != '/' || path != mgi::clean_path(path)) {
        std::fprintf(stderr, "invalid paced_paths: %s\n", value);
        return 0;
      }
      paths.insert(path);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    std::lock_guard<std::mutex> lock(ctx->pacedMu);
    ctx->pacedPaths = std::move(paths);
    return 1;
  }
  if (option == "paced_per_second") {
    char* end = nullptr;
    errno = 0;
    long long rate = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || rate < 0 || rate > kMaxPacedPerSecond) {
      std::fprintf(stderr, "invalid %s: %s\n", name, value);
      return 0;
    }
    std::lock_guard<std::mutex> lock(ctx->pacedMu);
    ctx->pacedPerSecond = rate;
    return 1;
  }
  if (option == "worker_idle_ms" || option == "io_timeout_ms") {
    char* end = nullptr;
    errno = 0;
    long long ms = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || ms <= 0 || ms > kMaxIoTimeout.count()) {
      std::fprintf(stderr, "invalid %s: %s\n", name, value);
      return 0;
    }
    (option == "io_timeout_ms" ? ctx->ioTimeoutMs : ctx->workerIdleMs).store(ms);
    return 1;
  }
  std::fprintf(stderr, "unknown option: %s\n", name);
  return -1;
}

void mg_set_request_check(struct mg_context* ctx, mg_check_t check, void* user_data) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(ctx->handlersMu);
  ctx->check = check;
  ctx->checkData = user_data;
}

void mg_set_request_observer(struct mg_context* ctx, mg_observer_t observer, void* user_data) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(ctx->handlersMu);
  ctx->observer = observer;
  ctx->observerData = user_data;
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
  if (conn == nullptr || buf == nullptr || len <= 0 || conn->broken) return 0;
  const char* data = static_cast<const char*>(buf);
  const std::size_t size = static_cast<std::size_t>(len);
  // Small writes wait to leave together with what follows (the connection
  // closes after the handler, so nobody waits on them).
  if (conn->out.size() + size <= kCoalesce || !conn->keepToken.empty()) {
    conn->out.append(data, size);
    return len;
  }
  if (!flush(conn)) return 0;
  const std::size_t sent = mgi::send_all(conn->fd, conn->stopFd, data, size, conn->ioTimeout);
  conn->broken = sent < size;
  return static_cast<int>(sent);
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
