/*
 * Answers requests that no handler takes by mapping the cleaned request path onto the document
 * root. serve_static resolves both the served directory and the target with realpath and refuses
 * with 403 anything whose canonical form falls outside the served directory. It then hands a
 * directory to send_listing and anything else to send_file; each writes a complete HTTP/1.1
 * response with Content-Length and Connection: close through mg_write. send_status builds the
 * short status replies used for every refusal, and HEAD gets the same headers as GET with the body
 * left out.
 */
#include "static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "nimbret/dht/utils/mongoose_http_server/http_request.h"
#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"
#include "socket_io.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace MONGOOSE {

namespace {

constexpr std::size_t kFileChunk = 65536;  // one read of a served file

struct MimeType {
  const char* extension;
  const char* type;
};
constexpr MimeType kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".pdf", "application/pdf"},
};

// Matches by case-sensitive suffix in table order, so "a.jpg" gets image/jpeg while "a.JPG" gets
// application/octet-stream.
const char* mime_type(std::string_view path) {
  for (const MimeType& m : kMimeTypes) {
    std::string_view ext = m.extension;
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return m.type;
  }
  return "application/octet-stream";  // stored pairs have no extension
}

// True only when mg_write took every byte; callers stop sending at the first short write.
bool write_text(mg_connection* conn, const std::string& text) {
  return mg_write(conn, text.data(), static_cast<int>(text.size())) ==
         static_cast<int>(text.size());
}

std::string ok_head(const char* type, unsigned long long length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// The canonical form of `path`, or null (errno set) when it cannot be had.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
// realpath with a null buffer allocates its result, which FreeText releases with free; both the
// root and the target pass through here, so links and ".." are gone before inside compares them.
std::unique_ptr<char, FreeText> resolve(const std::string& path) {
  return std::unique_ptr<char, FreeText>(realpath(path.c_str(), nullptr));
}

// Compares whole path components: with root "/srv/www", "/srv/www" and "/srv/www/a" are inside,
// but "/srv/wwwx/a" shares the prefix and is refused because the next character is not '/'. A root
// of "/" holds every path.
bool inside(std::string_view resolved, std::string_view realRoot) {
  if (realRoot == "/") return true;
  if (resolved.substr(0, realRoot.size()) != realRoot) return false;
  return resolved.size() == realRoot.size() || resolved[realRoot.size()] == '/';
}

// Each segment of a cleaned path percent-encoded, slashes kept.
std::string encode_path(std::string_view path) {
  // Encodes segment by segment so the slashes survive: "/a/" yields "" then "/" then "a" then "/",
  // giving "/a/" again, and empty segments stay empty.
  std::string out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    out += NIMBRET::UTILS::url_encode(std::string(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

void send_listing(mg_connection* conn, const std::string& dir, std::string path, bool headOnly) {
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  // A directory that cannot be opened gets 403, not 404, since serve_static has already seen that
  // it exists.
  if (!d) {
    send_status(conn, 403, headOnly);
    return;
  }
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a directory is listed with a trailing slash; an entry that
    // cannot be stat'ed is listed as a file.
    bool isDir = stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({name, isDir});
  }
  // Bytewise order of names, so the listing is the same on every request whatever order readdir
  // gives.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // The trailing slash lets the encoded directory path serve as the base of every href; path is
  // never empty, since it starts with "/".
  if (path.back() != '/') path += '/';
  std::string title = "Index of " + html_escape(path);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head>\n<body><h1>" + title + "</h1>\n<ul>\n";
  // Hrefs are absolute: the encoded directory path plus each encoded name, then HTML-escaped for
  // the attribute.
  std::string base = encode_path(path);
  for (const Entry& e : entries) {
    std::string suffix = e.isDir ? "/" : "";
    page += "<li><a href=\"" + html_escape(base + NIMBRET::UTILS::url_encode(e.name) + suffix) + "\">" +
            html_escape(e.name) + suffix + "</a></li>\n";
  }
  page += "</ul></body></html>\n";
  // The whole page is built even for HEAD, because its size is the Content-Length.
  if (!write_text(conn, ok_head("text/html; charset=utf-8", page.size())) || headOnly) return;
  write_text(conn, page);
}

void send_file(mg_connection* conn, const char* resolved, bool headOnly) {
  // O_NOFOLLOW: the resolved path holds no link, and none may be swapped in.
  UniqueFd fd(open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // Anything but a regular file, such as a device or FIFO, gets 403, as does an open refused for
  // permissions.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    send_status(conn, 403, headOnly);
    return;
  }
  // Content-Length comes from fstat on the opened descriptor, the same file that is then read.
  if (!write_text(conn,
                  ok_head(mime_type(resolved), static_cast<unsigned long long>(st.st_size))) ||
      headOnly) {
    return;
  }
  std::vector<char> chunk(kFileChunk);
  for (;;) {
    // Reads 64 KiB at a time until end of file; EINTR retries, while any other read failure or a
    // short mg_write ends the response.
    ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (mg_write(conn, chunk.data(), static_cast<int>(n)) != n) return;
  }
}

}  // namespace

void send_status(mg_connection* conn, int code, bool headOnly, const std::string& extraHeaders) {
  // The body is the code, a space, status_reason(code) and a newline; Content-Length counts those
  // bytes even when headOnly leaves them out.
  std::string body = std::to_string(code) + " " + status_reason(code) + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(code) + " " + status_reason(code) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders +
                     "\r\n";
  if (!headOnly) text += body;
  write_text(conn, text);
}

void serve_static(mg_connection* conn, const std::string& root, const std::string& servedPath,
                  const std::string& method, const std::string& path) {
  bool headOnly = method == "HEAD";
  // With servedPath "/" the root itself is the limit; otherwise it is root plus servedPath, so
  // root "/srv" and servedPath "/docs" give realpath("/srv/docs").
  auto realRoot = resolve(servedPath == "/" ? root : root + servedPath);
  if (!realRoot) {
    std::fprintf(stderr, "document root %s: %s\n", root.c_str(), error_text(errno).c_str());
    send_status(conn, 404, headOnly);
    return;
  }
  // The request path loses its servedPath prefix before joining: "/docs/a.txt" under "/docs"
  // becomes realRoot + "/a.txt".
  auto resolved = resolve(std::string(realRoot.get()) + path.substr(servedPath == "/" ? 0 : servedPath.size()));
  if (!resolved) {
    // A missing entry, or a non-directory in the middle of the path, is 404; other realpath
    // failures, such as permission or link loops, are 403.
    send_status(conn, (errno == ENOENT || errno == ENOTDIR) ? 404 : 403, headOnly);
    return;
  }
  // A symbolic link below the served directory may point anywhere; refuse
  // what leaves it.
  if (!inside(resolved.get(), realRoot.get())) {
    send_status(conn, 403, headOnly);
    return;
  }
  struct stat st {};
  // The entry can vanish between realpath and stat; that case is answered 404.
  if (stat(resolved.get(), &st) != 0) {
    send_status(conn, 404, headOnly);
  } else if (S_ISDIR(st.st_mode)) {
    send_listing(conn, resolved.get(), path, headOnly);
  } else {
    send_file(conn, resolved.get(), headOnly);
  }
}

}  // namespace MONGOOSE
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
