#include "nimbret/dht/core/store/WriteLog.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

namespace {

constexpr char kMagic[4] = {'N', 'W', 'L', '1'};
constexpr std::size_t kHeader = sizeof kMagic + 4;  // magic, payload length
constexpr std::size_t kSum = 8;                    // leading bytes of the payload's SHA-256
// A payload longer than this is damage, not a record (a value is at most a
// request body).
constexpr std::uint32_t kMaxPayload = 64u << 20;

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string checksum(const char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, size, digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), kSum);
}

std::string error_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

// The record in `payload`, or nothing when its fields do not add up.
std::optional<LogRecord> parse(const char* p, std::size_t size) {
  if (size < 1 + 8 + 4) return std::nullopt;
  LogRecord r;
  if (p[0] != LogRecord::kWrite && p[0] != LogRecord::kRemove && p[0] != LogRecord::kDrop) return std::nullopt;
  r.kind = static_cast<LogRecord::Kind>(p[0]);
  r.version = static_cast<std::int64_t>(get_le(p + 1, 8));
  std::size_t at = 1 + 8;
  const std::uint64_t keyLen = get_le(p + at, 4);
  at += 4;
  if (keyLen > size - at || size - at - keyLen < 4) return std::nullopt;
  r.key.assign(p + at, keyLen);
  at += keyLen;
  const std::uint64_t valueLen = get_le(p + at, 4);
  at += 4;
  if (valueLen != size - at) return std::nullopt;
  r.value.assign(p + at, valueLen);
  return r;
}

}  // namespace

WriteLog::WriteLog(std::string path, Flush flush, unsigned mode)
    : path_(std::move(path)), flush_(flush ? std::move(flush) : Flush([](int fd) { return fdatasync(fd); })) {
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd_ < 0) {
    opened_ = Status(Status::kFailed, "cannot open " + path_ + ": " + error_text(errno));
    return;
  }
  fchmod(fd_, static_cast<mode_t>(mode));  // whatever the umask
  const off_t end = lseek(fd_, 0, SEEK_END);
  bytes_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

WriteLog::~WriteLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  flushed_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (fd_ >= 0) close(fd_);
}

void WriteLog::flushSoon() {
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_ = appended_;
  if (!flusher_.joinable()) {
    try {
      flusher_ = std::thread([this] { flushWhenWanted(); });
    } catch (const std::system_error&) {
      return;  // no thread to spare: wait() flushes, as without flushSoon
    }
  }
  flushed_cv_.notify_all();
}

void WriteLog::flushWhenWanted() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    flushed_cv_.wait(lock, [this] { return stopping_ || (wanted_ > flushed_ && !flushing_ && broken_.ok()); });
    if (stopping_) return;
    flushOnce(lock);
  }
}

void WriteLog::flushOnce(std::unique_lock<std::mutex>& lock) {
  // Covers everyone who appended so far.
  const std::uint64_t covered = appended_;
  flushing_ = true;
  lock.unlock();
  const int rc = flush_(fd_);
  const int err = errno;
  lock.lock();
  flushing_ = false;
  ++flushes_;
  if (rc == 0) {
    flushed_ = std::max(flushed_, covered);
  } else {
    broken_ = Status(Status::kFailed, "cannot flush " + path_ + ": " + error_text(err));
  }
  flushed_cv_.notify_all();
}

std::string WriteLog::frame(const LogRecord& record) {
  std::string payload;
  payload.push_back(static_cast<char>(record.kind));
  put_le(payload, static_cast<std::uint64_t>(record.version), 8);
  put_le(payload, record.key.size(), 4);
  payload += record.key;
  put_le(payload, record.value.size(), 4);
  payload += record.value;
  std::string out(kMagic, sizeof kMagic);
  put_le(out, payload.size(), 4);
  out += payload;
  out += checksum(payload.data(), payload.size());
  return out;
}

Status WriteLog::append(const LogRecord& record, bool durable) {
  std::uint64_t number = 0;
  Status written = write(record, &number);
  if (!written.ok() || !durable) return written;
  return wait(number);
}

Status WriteLog::write(const LogRecord& record, std::uint64_t* number) {
  if (!opened_.ok()) return opened_;
  const std::string bytes = frame(record);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!broken_.ok()) return broken_;
  // Whole records in order: the lock is held across the write.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      const Status failed = err == ENOSPC || err == EDQUOT || err == EFBIG
                                ? Status(Status::kDiskFull, "no space left on the data disk")
                                : Status(Status::kFailed, "cannot append to " + path_ + ": " + error_text(err));
      // A part of the record may be in the file: cut it off, so that the
      // records after it read (a full disk may have room again later).
      // Where that fails, nothing may follow it.
      if (ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) broken_ = failed;
      return failed;
    }
    done += static_cast<std::size_t>(n);
  }
  bytes_ += bytes.size();
  *number = ++appended_;
  return {};
}

Status WriteLog::wait(std::uint64_t number) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (flushed_ < number) {
    if (!broken_.ok()) return broken_;
    if (flushing_) {
      flushed_cv_.wait(lock);
      continue;
    }
    flushOnce(lock);  // this writer flushes for everyone who appended so far
  }
  return {};
}

Status WriteLog::reset() {
  if (!opened_.ok()) return opened_;
  std::unique_lock<std::mutex> lock(mutex_);
  // A flush in progress covers records that go now; let it end first.
  flushed_cv_.wait(lock, [this] { return !flushing_; });
  if (ftruncate(fd_, 0) != 0) return Status(Status::kFailed, "cannot empty " + path_ + ": " + error_text(errno));
  flushed_ = appended_;
  bytes_ = 0;
  return {};
}

std::uint64_t WriteLog::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::uint64_t WriteLog::flushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushes_;
}

std::vector<LogRecord> WriteLog::readAll(const std::string& path) {
  std::vector<LogRecord> records;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return records;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  std::size_t at = 0;
  while (data.size() - at >= kHeader) {
    if (std::memcmp(data.data() + at, kMagic, sizeof kMagic) != 0) break;
    const std::uint64_t length = get_le(data.data() + at + sizeof kMagic, 4);
    if (length > kMaxPayload || data.size() - at - kHeader < length + kSum) break;  // cut short
    const char* payload = data.data() + at + kHeader;
    if (checksum(payload, length) != std::string(payload + length, kSum)) break;  // damaged
    std::optional<LogRecord> r = parse(payload, length);
    if (!r) break;
    records.push_back(std::move(*r));
    at += kHeader + length + kSum;
  }
  return records;
}

}  // namespace STORE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
