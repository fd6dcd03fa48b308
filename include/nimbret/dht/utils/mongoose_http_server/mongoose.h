// The node's embedded HTTP/1.1 server: a C-style interface (C++ inside).
//
// One request per connection, unless the request asks to keep it
// (kept_connection.h): then its reply goes framed with its length and the
// connection waits, without a thread, for the next one. Server threads, started on demand (up to 100
// serving at once) and ended when idle, wait together on the listening
// ports and on the connections whose request is still arriving; the thread
// that reads a whole request runs the first handler whose pattern matches
// the path (or serves a static file or directory listing from the document
// root) and closes (or keeps the connection). A slow client costs a socket, never a thread.
// Handlers write their reply bare: the server adds no status line and no
// headers to what a handler writes.
//
// Thread safety: every function may be called from any thread while the
// server runs, except that mg_stop must be called once, after which the
// context is gone. Handlers run on worker threads, several at once; the
// mg_connection they receive is valid only during the call.
//
// Errors are written as lines on standard error. A listening port that cannot
// be opened ends the process with status 255 (see mg_set_option).
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_MONGOOSE_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_MONGOOSE_H

struct mg_context;     // a running server
struct mg_connection;  // one client connection, valid during a handler call

struct mg_request_info {
  char* request_method;  // "GET", "POST", "HEAD", "PUT" or "DELETE"
  char* uri;             // percent-decoded, cleaned path (no query)
  char* query_string;    // raw text after the first '?', or null when there is no '?'
  char* post_data;       // body, NOT null-terminated; read with post_data_len
  int post_data_len;
  long remote_ip;        // client IPv4 address, host byte order
  int remote_port;
  int http_version_major, http_version_minor;
  // How long ago, in milliseconds, the request's last bytes reached this
  // host, by the kernel's record of the connection (so time the process
  // was stopped or busy counts too); -1 when unknown.
  int waited_ms;
  int num_headers;
  struct mg_header {
    char* name;
    char* value;
  } http_headers[64];
};

typedef void (*mg_callback_t)(struct mg_connection*, const struct mg_request_info*,
                              void* user_data);

// Creates a server context and starts its master thread. Listens nowhere
// until the "ports" option is set. Null (and a line on stderr) when the
// context cannot be created.
struct mg_context* mg_start(void);

// Stops accepting, wakes every waiting thread, and returns after every server
// thread has ended (a running handler is waited for). Frees the context.
void mg_stop(struct mg_context*);

// Stops taking connections and requests: the listening ports close (a
// client is refused), idle kept connections close, and no connection is
// kept after its reply. Requests already arriving or being served finish.
void mg_refuse_new(struct mg_context*);

// Options:
//   "root"  the document root for paths without a handler (default ".").
//   "static_path" a cleaned path ("/data"): only it and the paths below it
//           are served from the root; every other path without a handler
//           gets 404 and touches no file (default "/": everything).
//   "worker_idle_ms" how long an idle worker beyond the warm ones lives
//           (default 11000).
//   "ports" comma-separated entries, each a decimal port opened on every
//           IPv4 interface, or "ADDRESS:PORT" opened on that IPv4 address
//           only, with SO_REUSEADDR ("0" lets the system choose). A port
//           that cannot be opened, a tenth listening port, or a port ending
//           in "s" (no TLS support) ends the process with status 255.
//   "io_timeout_ms" how long a client may take to send the request head, then
//           the body, and how long a reply may stall (default 10000).
//   "paced_paths" comma-separated cleaned paths whose requests are paced
//           (default none): served one at a time, in arrival order, at most
//           "paced_per_second" a second (a few back to back after a quiet
//           spell); they wait their turn without a thread, 64 at most, and
//           any beyond that are answered 503. The paths' handlers must not
//           be needed by the server's other requests.
//   "paced_per_second" 0 (the default) paces nothing; at most 100000.
// Returns 1 when set, 0 for a refused value, -1 for an unknown option.
int mg_set_option(struct mg_context*, const char* name, const char* value);

// Binds a handler to a path pattern ('*' matches any run of characters, every
// other character itself, case-sensitively, over the whole path). Patterns are
// tried in binding order. At most 40 handlers; more are refused with a line
// on stderr.
void mg_set_uri_callback(struct mg_context*, const char* uri_pattern, mg_callback_t,
                         void* user_data);

// Runs `check` on every request before its handler or file: a request it
// returns 0 for goes no further (the check has written its reply). One
// check per server; a later call replaces it.
typedef int (*mg_check_t)(struct mg_connection*, const struct mg_request_info*, void* user_data);
void mg_set_request_check(struct mg_context*, mg_check_t, void* user_data);

// Called once for every request after its reply has gone out (also for a
// refused one and a 404), with the request's path; NULL for a request whose
// head could not be read. One observer per server; a later call replaces it.
typedef void (*mg_observer_t)(const char* path, void* user_data);
void mg_set_request_observer(struct mg_context*, mg_observer_t, void* user_data);

// Formats into an 8192-byte buffer and sends it; a longer text is cut to its
// first 8191 bytes and an error line is logged. Returns the bytes sent.
int mg_printf(struct mg_connection*, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Sends every byte of buf (any length). Returns the bytes sent, which is
// less than len only when the client went away or stopped reading.
int mg_write(struct mg_connection*, const void* buf, int len);

// The decoded value of a form variable, looked up in the body (when not
// empty) first, then in the query string. A heap text to release with
// mg_free; null when the name is absent. A decoded NUL byte ends the text.
char* mg_get_var(const struct mg_connection*, const char* name);

// Like mg_get_var, and the decoded value's whole length in *len, which
// counts the bytes after a decoded NUL too (so a caller can refuse such a
// value instead of taking its first part).
char* mg_get_var_n(const struct mg_connection*, const char* name, int* len);

void mg_free(char*);

// The port of the context's first listening socket (useful after "ports"
// was "0"), or -1 when it listens nowhere.
int mg_get_listening_port(const struct mg_context*);

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_MONGOOSE_H
