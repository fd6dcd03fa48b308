#include "nimbret/dht/core/store/FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>

#include "nimbret/utils/Reports.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

namespace {

// Longest data-file path, as the node has always formed it in 256 bytes.
constexpr std::size_t kMaxPath = 255;
constexpr char kTempDirName[] = "/.nimbret-tmp";
constexpr char kLogPrefix[] = "/.nimbret-log-";
// The extended attribute that holds a file's version record: the version,
// a hash of the value and its size, so a record copied onto other bytes
// (a file edited or replaced by hand) is told apart and counts for none.
constexpr char kVersionAttr[] = "user.nimbret.version";
constexpr std::size_t kMaxRecord = 64;

// FNV-1a, 64 bits: enough to tell a value from another one by accident.
uint64_t value_hash(const std::string& value) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : value) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

struct Record {
  Version version = 0;
  uint64_t hash = 0;
  uint64_t size = 0;
};

std::optional<Record> parse_record(const char* text) {
  Record r;
  long long v = 0;
  unsigned long long h = 0, size = 0;
  if (std::sscanf(text, "%lld %16llx %llu", &v, &h, &size) != 3 || v < 0) return std::nullopt;
  r.version = v;
  r.hash = h;
  r.size = size;
  return r;
}

// New writes go one nanosecond past the version held, which may lie at the
// skew bound: so much past the bound still counts as a version.
constexpr std::int64_t kStampRoomNs = 1000000000;

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

mode_t dir_mode(const FileStore::Options& o) { return o.groupRead ? 0750 : 0700; }
mode_t file_mode(const FileStore::Options& o) { return o.groupRead ? 0640 : 0600; }

// Thread-safe text of an error number.
std::string error_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

void report_remove_error(int error) { std::cerr << "Error deleting file: " << error_text(error) << std::endl; }

StoreResult failure(int err, const std::string& doing) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return Status(Status::kDiskFull, "no space left on the data disk");
    case EROFS:
    case EACCES:
    case EPERM:
      return Status(Status::kReadOnly, "the data directory cannot be written (" + error_text(err) + ")");
    case ELOOP:
      return Status(Status::kLink, "the key's file is a symbolic link");
    default:
      return Status(Status::kFailed, doing + ": " + error_text(err));
  }
}

// Makes a directory with exactly `mode`, whatever the umask; true when it
// made one.
bool make_dir(const std::string& dir, mode_t mode) {
  if (mkdir(dir.c_str(), mode) != 0) return false;
  chmod(dir.c_str(), mode);
  return true;
}

// Reads a whole descriptor; false on a read error.
bool read_all(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Version now_ns() {
  timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<Version>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Version version_of(const struct stat& st) {
  return static_cast<Version>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

timespec as_timespec(Version v) {
  timespec ts {};
  ts.tv_sec = static_cast<time_t>(v / 1000000000);
  ts.tv_nsec = static_cast<long>(v % 1000000000);
  return ts;
}

// Flushes a directory's entries (a rename or removal in it) to the disk.
int sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Flushes everything written to the file system that holds `dir`; a
// directory that is not there holds nothing to flush.
int sync_file_system(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  int err = syncfs(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

}  // namespace

FileStore::FileStore(std::string saveDir, Options options, std::string area)
    : saveDir_(std::move(saveDir)),
      area_(std::move(area)),
      dataDir_(saveDir_ + "/" + area_),
      tempDir_(saveDir_ + kTempDirName),
      removedDir_(saveDir_ + "/" + (area_ == "data" ? std::string("removed") : area_ + "-removed")),
      options_(std::move(options)) {}

FileStore::~FileStore() = default;

std::string FileStore::logPath() const { return saveDir_ + kLogPrefix + area_; }

Version FileStore::now() const { return options_.clock ? options_.clock() : now_ns(); }

Version FileStore::recordedVersion(int fd, const struct stat& st, const std::string* content) const {
  Version v = 0;
  bool fromTimes = !xattrs_;
  if (!fromTimes) {
    char text[kMaxRecord + 1] = {0};
    const ssize_t n = fgetxattr(fd, kVersionAttr, text, kMaxRecord);
    if (n > 0) {
      text[n] = 0;
      auto r = parse_record(text);
      // A record that belongs to other bytes counts for none.
      if (r && r->size == static_cast<uint64_t>(st.st_size) && (content == nullptr || r->hash == value_hash(*content))) {
        v = r->version;
      }
    } else if (n < 0 && unsupported(errno)) {
      fromTimes = true;
    }
  }
  if (fromTimes) v = version_of(st);
  // Beyond the skew bound (and the room new writes need to go one past a
  // version at the bound): a version no clock of the ring gave; none.
  if (aheadOfClock(v) > options_.maxSkewNs + kStampRoomNs) v = 0;
  return v;
}

int FileStore::recordVersion(int fd, Version version, const std::string& content) {
  if (xattrs_) {
    char text[kMaxRecord];
    const int n = std::snprintf(text, sizeof text, "%lld %016" PRIx64 " %zu", static_cast<long long>(version),
                                value_hash(content), content.size());
    if (fsetxattr(fd, kVersionAttr, text, static_cast<std::size_t>(n), 0) == 0) return 0;
    if (!unsupported(errno)) return errno;
    if (xattrs_.exchange(false)) {
      NIMBRET::UTILS::report_once("no xattrs " + dataDir_,
                                  "the file system of " + dataDir_ +
                                      " keeps no extended attributes: versions of pairs live in the files' "
                                      "modification times, which copies and backups may change");
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT}, as_timespec(version)};
  return futimens(fd, times) == 0 ? 0 : errno;
}

Version FileStore::heldVersion(const std::string& key, bool* pairHere, Version* tombstone) {
  Version held = 0;
  *pairHere = false;
  *tombstone = 0;
  for (const bool removed : {false, true}) {
    const std::string file = removed ? tombstonePath(key) : path(key);
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // Only the size is checked here (the value is not read); reads check
      // the hash too.
      const Version v = recordedVersion(fd, st, nullptr);
      held = std::max(held, v);
      if (removed) {
        *tombstone = v;
      } else {
        *pairHere = true;
      }
    }
    close(fd);
  }
  return held;
}

int FileStore::placeTombstone(const std::string& key, Version version) {
  mkdir(removedDir_.c_str(), 0700);
  const std::string temp = tempDir_ + "/" + area_ + "-removed-" + std::to_string(getpid()) + "-" +
                           std::to_string(tempCounter_++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = recordVersion(fd, version, std::string());
  if (err == 0 && flushesEach() && fsync(fd) != 0) err = errno;
  close(fd);
  if (err == 0 && rename(temp.c_str(), tombstonePath(key).c_str()) != 0) err = errno;
  if (err != 0) unlink(temp.c_str());
  return err;
}

Version FileStore::nextVersion(const std::string& key) {
  UTILS::THREAD::MutexLock lock(storeMutex);
  bool pairHere = false;
  Version tomb = 0;
  return std::max(now(), next_version(heldVersion(key, &pairHere, &tomb)));
}

std::optional<Entry> FileStore::entry(const std::string& key) {
  if (!keyHasFile(key)) return std::nullopt;
  auto pair = readVersioned(key);
  Version tomb = 0;
  int fd = open(tombstonePath(key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool tombHere = false;
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      tomb = recordedVersion(fd, st, nullptr);
      tombHere = true;
    }
    close(fd);
  }
  // Both may be there for a moment (a crash between the two steps of a
  // write): the newer one is the key.
  if (pair && (!tombHere || pair->second > tomb)) return Entry{std::move(pair->first), pair->second, false};
  if (tombHere) return Entry{std::string(), tomb, true};
  return std::nullopt;
}

std::optional<std::string> FileStore::checkDataDirectory(const std::string& saveDir) {
  const std::string dataDir = saveDir + "/data";
  struct stat st {};
  if (lstat(dataDir.c_str(), &st) != 0) return std::nullopt;  // made at start
  if (S_ISLNK(st.st_mode)) {
    return dataDir + " is a symbolic link; pairs are only kept in a real directory (point -s or save_dir at the "
                     "directory the link leads to)";
  }
  if (!S_ISDIR(st.st_mode)) return dataDir + " is not a directory";
  return std::nullopt;
}

void FileStore::prepare() {
  make_dir(saveDir_, dir_mode(options_));
  struct stat st {};
  if (!make_dir(dataDir_, dir_mode(options_)) && lstat(dataDir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    chmod(dataDir_.c_str(), dir_mode(options_));  // data of an older node may be open to all
  }
  make_dir(tempDir_, 0700);
  // Temporary files are only ever renamed into place: any left now are
  // writes a crash cut short.
  if (lstat(tempDir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (DIR* dir = opendir(tempDir_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") unlink((tempDir_ + "/" + name).c_str());
      }
      closedir(dir);
    }
  }
  replayLog();
  if (options_.relaxed) return;  // nothing is flushed, so nothing is logged
  auto log = std::make_unique<WriteLog>(logPath(), options_.logFlush, file_mode(options_));
  if (!log->opened().ok()) {
    NIMBRET::UTILS::report_problem("write log", log->opened().message() + "; each write flushes its own file instead");
    return;
  }
  UTILS::THREAD::MutexLock lock(storeMutex);
  log_ = std::move(log);
}

void FileStore::replayLog() {
  const std::vector<LogRecord> records = WriteLog::readAll(logPath());
  if (!records.empty()) {
    // The newest record of each key; a pair handed over (dropped) at the
    // version of its last write is gone.
    std::map<std::string, const LogRecord*> last;
    for (const LogRecord& r : records) {
      const LogRecord*& newest = last[r.key];
      if (newest == nullptr || r.version > newest->version ||
          (r.version == newest->version && r.kind == LogRecord::kDrop)) {
        newest = &r;
      }
    }
    replaying_ = true;
    bool complete = true;
    for (const auto& [key, r] : last) {
      if (!keyHasFile(key)) continue;
      if (r->kind == LogRecord::kWrite) {
        // A file whose value does not match its record (written, not yet
        // flushed) is replaced; one as new or newer, or a newer removal, stays.
        const auto here = readVersioned(key);
        if (here && here->second >= r->version) continue;
        unlink(path(key).c_str());
        complete = write(key, r->value, r->version).ok() && complete;
      } else if (r->kind == LogRecord::kRemove) {
        complete = remove(key, r->version).ok() && complete;
      } else {
        UTILS::THREAD::MutexLock lock(storeMutex);
        bool pairHere = false;
        Version tomb = 0;
        if (heldVersion(key, &pairHere, &tomb) == r->version && pairHere) unlink(path(key).c_str());
      }
    }
    replaying_ = false;
    if (!complete) {
      NIMBRET::UTILS::report_problem("write log", "not every write of " + logPath() +
                                                      " could be replayed; it is kept for the next start");
      return;
    }
    for (const std::string& dir : {dataDir_, removedDir_}) {
      if (int err = sync_file_system(dir)) {
        // The log stays, to be replayed again at the next start.
        NIMBRET::UTILS::report_problem("write log", "cannot flush " + dir + " after replaying " + logPath() + ": " +
                                                        error_text(err));
        return;
      }
    }
  }
  // Emptied (or gone, when writes are relaxed from now on).
  if (options_.relaxed) {
    unlink(logPath().c_str());
  } else if (records.empty()) {
    return;
  } else if (truncate(logPath().c_str(), 0) != 0) {
    NIMBRET::UTILS::report_problem("write log", "cannot empty " + logPath() + ": " + error_text(errno));
  }
}

Status FileStore::logged(LogRecord::Kind kind, const std::string& key, const std::string& value, Version version,
                         bool durable, const WhileFlushing& whileFlushing) {
  if (!log_) return {};
  std::uint64_t number = 0;
  Status written = log_->write(LogRecord{kind, key, value, version}, &number);
  if (!written.ok()) return written;
  if (whileFlushing) {
    log_->flushSoon();
    whileFlushing(version);
  }
  return durable ? log_->wait(number) : Status();
}

void FileStore::trimIfFull() {
  if (!log_ || log_->bytes() <= options_.logTrimBytes) return;
  // Only once no logged change is still on its way into the files; new
  // ones wait meanwhile, and the last one to arrive trims.
  trimWanted_ = true;
  if (!inFlight_.empty()) return;
  trimWanted_ = false;
  keysDone_.notify_all();
  for (const std::string& dir : {dataDir_, removedDir_}) {
    if (int err = sync_file_system(dir)) {
      NIMBRET::UTILS::report_problem("write log", "cannot flush " + dir + ": " + error_text(err) +
                                                      "; the log keeps growing until it can");
      return;
    }
  }
  Status reset = log_->reset();
  if (!reset.ok()) NIMBRET::UTILS::report_problem("write log", reset.message());
}

bool FileStore::keyHasFile(const std::string& dataDir, const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos && dataDir.size() + 1 + key.size() <= kMaxPath;
}

std::optional<StoreResult> FileStore::ensureDirectories() {
  struct stat st {};
  if (lstat(dataDir_.c_str(), &st) != 0) {
    // Removed meanwhile: made again, as writes always have, and the
    // running figures walked again.
    make_dir(saveDir_, dir_mode(options_));
    make_dir(dataDir_, dir_mode(options_));
    UTILS::THREAD::MutexLock lock(storeMutex);
    usageKnown_ = false;
  } else if (S_ISLNK(st.st_mode)) {
    return Status(Status::kLink, "the data directory is a symbolic link");
  } else if (!S_ISDIR(st.st_mode)) {
    return Status(Status::kFailed, "the data directory is not a directory");
  }
  if (lstat(tempDir_.c_str(), &st) != 0) {
    make_dir(tempDir_, 0700);
  } else if (!S_ISDIR(st.st_mode)) {
    return Status(Status::kLink, tempDir_ + " is not a directory");
  }
  return std::nullopt;
}

StoreResult FileStore::write(const std::string& key, const std::string& content, std::optional<Version> version,
                             const WhileFlushing& whileFlushing) {
  if (!keyHasFile(key)) return Status(Status::kNoFile, "the key cannot name a file");
  if (version && !replaying_ && aheadOfClock(*version) > options_.maxSkewNs) {
    const long long ahead = aheadOfClock(*version) / 1000000000;
    return Status(Status::kFuture, "the copy's version lies " + std::to_string(ahead) +
                                     " s ahead of this node's clock, more than the " +
                                     std::to_string(options_.maxSkewNs / 1000000000) +
                                     " s allowed (max_clock_skew): do the clocks of the ring agree?");
  }
  if (auto problem = ensureDirectories()) return *problem;
  const std::string temp =
      tempDir_ + "/" + area_ + "-" + std::to_string(getpid()) + "-" + std::to_string(tempCounter_++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(options_));
  if (fd < 0) return failure(errno, "cannot create a temporary file");
  // Without the log the whole value reaches the disk before it takes the
  // key's name (unless the operator relaxed that: then a power cut may lose
  // the newest values, but the rename still keeps any reader from seeing
  // part of one).
  bool written = fchmod(fd, file_mode(options_)) == 0 && write_all(fd, content);
  int err = written ? 0 : errno;
  Version stamp = 0;
  StoreResult result;
  {
    // The version is decided and recorded on the file while no other write
    // of the key runs, so two writes of one key always get increasing
    // versions; writes of other keys go on meanwhile.
    UTILS::THREAD::MutexLock lock(storeMutex);
    waitForKey(key);
    struct stat st {};
    if (written && lstat(path(key).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      close(fd);
      unlink(temp.c_str());
      if (S_ISLNK(st.st_mode)) return Status(Status::kLink, "the key's file is a symbolic link");
      return Status(Status::kNoFile, "the key names something that is not a file");
    }
    bool pairHere = false;
    Version tomb = 0;
    const Version stored = written ? heldVersion(key, &pairHere, &tomb) : 0;
    if (written && version && (pairHere || tomb != 0) && stored >= *version) {
      close(fd);
      unlink(temp.c_str());
      if (stored == *version && pairHere && handingOver_.count(key) != 0) {
        return Status(Status::kHandingOver, "the pair is being handed over from this node");
      }
      result.version = stored;
      result.keptNewer = true;  // what is here is as new: the older copy is dropped
      return result;
    }
    stamp = version ? *version : std::max(now(), next_version(stored));
    if (written) written = (err = recordVersion(fd, stamp, content)) == 0;
    if (written && flushesEach() && fsync(fd) != 0) {
      written = false;
      err = errno;
    }
    if (close(fd) != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) {
      unlink(temp.c_str());
      return failure(err, "cannot write the value");
    }
    inFlight_.insert(key);
  }
  // On the disk in the log before it takes the key's name. Outside the
  // lock: writers of other keys that append meanwhile share the flush.
  Status logStatus = logged(LogRecord::kWrite, key, content, stamp, true, whileFlushing);
  unsigned long ticket;
  {
    UTILS::THREAD::MutexLock lock(storeMutex);
    inFlight_.erase(key);
    keysDone_.notify_all();
    if (!logStatus.ok()) {
      unlink(temp.c_str());
      trimIfFull();
      return logStatus;
    }
    struct stat st {};
    const bool existed = lstat(path(key).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (rename(temp.c_str(), path(key).c_str()) != 0) {
      err = errno;
      unlink(temp.c_str());
      trimIfFull();
      return failure(err, "cannot put the value in place");
    }
    countWritten(!existed, existed ? static_cast<uint64_t>(st.st_size) : 0, content.size());
    if (access(tombstonePath(key).c_str(), F_OK) == 0) unlink(tombstonePath(key).c_str());
    ticket = ++renames_;
    result.version = stamp;
    trimIfFull();
  }
  if (flushesEach() && (err = syncUpTo(ticket)) != 0) return failure(err, "cannot flush the data directory");
  if (!log_ && whileFlushing) whileFlushing(stamp);
  return result;
}

void FileStore::waitForKey(const std::string& key) {
  while (trimWanted_ || inFlight_.count(key) != 0) keysDone_.wait(storeMutex);
}

int FileStore::syncUpTo(unsigned long ticket) {
  std::unique_lock<std::mutex> lock(syncMutex);
  while (synced_ < ticket) {
    if (syncing_) {
      syncDone.wait(lock);
      continue;
    }
    // Every rename numbered up to `covered` happened before this flush began.
    unsigned long covered;
    {
      UTILS::THREAD::MutexLock store(storeMutex);
      covered = renames_;
    }
    syncing_ = true;
    lock.unlock();
    const int err = sync_dir(dataDir_);
    lock.lock();
    syncing_ = false;
    if (err == 0) synced_ = std::max(synced_, covered);
    syncDone.notify_all();
    if (err != 0) return err;
  }
  return 0;
}

std::optional<std::string> FileStore::read(const std::string& key) {
  auto stored = readVersioned(key);
  if (!stored) return std::nullopt;
  return std::move(stored->first);
}

std::optional<std::pair<std::string, Version>> FileStore::readVersioned(const std::string& key) {
  if (!keyHasFile(key)) return std::nullopt;
  // Read only, never through a link, and without waiting on a FIFO.
  int fd = open(path(key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string raw;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) read_all(fd, raw);  // a read error ends the text like the end of the file
  const Version version = regular ? recordedVersion(fd, st, &raw) : 0;
  close(fd);
  if (!regular) return std::nullopt;
  // Line by line, each line cut at its first NUL byte.
  std::string text;
  text.reserve(raw.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t end = raw.find('\n', start);
    std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    text.append(line.c_str());
    if (end == std::string::npos) break;
    text += '\n';
    start = end + 1;
  }
  return std::make_pair(std::move(text), version);
}

StoreResult FileStore::remove(const std::string& key, std::optional<Version> version) {
  if (!keyHasFile(key)) {
    // No such key can have a file: it fails as a missing file does.
    report_remove_error(ENOENT);
    return Status(Status::kNoFile, "the key cannot name a file");
  }
  if (version && !replaying_ && aheadOfClock(*version) > options_.maxSkewNs) {
    return Status(Status::kFuture, "the removal's version lies " + std::to_string(aheadOfClock(*version) / 1000000000) +
                                     " s ahead of this node's clock, more than the " +
                                     std::to_string(options_.maxSkewNs / 1000000000) +
                                     " s allowed (max_clock_skew): do the clocks of the ring agree?");
  }
  if (auto problem = ensureDirectories()) return *problem;
  unsigned long ticket;
  StoreResult result;
  Version stamp = 0;
  {
    UTILS::THREAD::MutexLock lock(storeMutex);
    waitForKey(key);
    bool pairHere = false;
    Version tomb = 0;
    const Version stored = heldVersion(key, &pairHere, &tomb);
    if (version && (pairHere || tomb != 0) && stored >= *version) {
      result.version = stored;
      result.keptNewer = true;  // a newer pair or removal is here already
      return result;
    }
    if (!version && !pairHere) {
      // Nothing here (never put, or removed already): the failure for a
      // missing file, and nothing is recorded.
      report_remove_error(ENOENT);
      return Status(Status::kNotFound, kNoSuchKeyProblem);
    }
    stamp = version ? *version : std::max(now(), next_version(stored));
    inFlight_.insert(key);
  }
  // Logged as a write is: without the lock, sharing a flush.
  Status logStatus = logged(LogRecord::kRemove, key, std::string(), stamp);
  {
    UTILS::THREAD::MutexLock lock(storeMutex);
    inFlight_.erase(key);
    keysDone_.notify_all();
    if (!logStatus.ok()) {
      trimIfFull();
      return logStatus;
    }
    // The tombstone first: a crash between the two steps leaves the newer of
    // the two as the key.
    if (int err = placeTombstone(key, stamp)) {
      trimIfFull();
      return failure(err, "cannot record the removal");
    }
    result.version = stamp;
    struct stat gone {};
    const bool wasFile = lstat(path(key).c_str(), &gone) == 0 && S_ISREG(gone.st_mode);
    if (unlink(path(key).c_str()) != 0) {
      if (errno != ENOENT) {
        const int err = errno;
        if (!version) report_remove_error(err);
        trimIfFull();
        return failure(err, "cannot remove the key's file");
      }
    } else if (wasFile) {
      countRemoved(static_cast<uint64_t>(gone.st_size));
    }
    ticket = ++renames_;
    trimIfFull();
  }
  if (flushesEach()) {
    if (int err = syncUpTo(ticket)) return failure(err, "cannot flush the data directory");
    if (int err = sync_dir(removedDir_)) return failure(err, "cannot flush the removals");
  }
  return result;
}

void FileStore::forgetTombstone(const std::string& key, Version version) {
  UTILS::THREAD::MutexLock lock(storeMutex);
  bool pairHere = false;
  Version tomb = 0;
  heldVersion(key, &pairHere, &tomb);
  if (tomb == version) unlink(tombstonePath(key).c_str());
}

std::vector<FileStore::Listed> FileStore::listAll() const {
  std::vector<Listed> all;
  for (const bool removed : {false, true}) {
    const std::string dir = removed ? removedDir_ : dataDir_;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) all.push_back({name, recordedVersion(fd, st, nullptr), removed});
      close(fd);
    }
    closedir(d);
  }
  // A key with both a pair and a tombstone (a crash between the two steps
  // of a write or removal) is the newer of the two.
  std::sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) {
    return a.key != b.key ? a.key < b.key : a.version > b.version;
  });
  all.erase(std::unique(all.begin(), all.end(), [](const Listed& a, const Listed& b) { return a.key == b.key; }),
            all.end());
  return all;
}

std::vector<std::string> FileStore::list() const {
  std::vector<std::string> names;
  DIR* dir = opendir(dataDir_.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      regular = lstat(path(entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

FileStore::Usage FileStore::usage() const {
  // The first time: a walk, taken while no write or removal runs, so none
  // is counted twice or missed.
  UTILS::THREAD::MutexLock lock(storeMutex);
  if (!usageKnown_) {
    usage_ = walkUsage();
    usageKnown_ = true;
  }
  return usage_;
}

void FileStore::countWritten(bool appeared, uint64_t before, uint64_t bytes) {
  if (!usageKnown_) return;
  if (appeared) {
    ++usage_.files;
    usage_.bytes += bytes;
  } else {
    usage_.bytes = usage_.bytes - std::min(usage_.bytes, before) + bytes;
  }
}

void FileStore::countRemoved(uint64_t bytes) {
  if (!usageKnown_) return;
  if (usage_.files > 0) --usage_.files;
  usage_.bytes -= std::min(usage_.bytes, bytes);
}

FileStore::Usage FileStore::walkUsage() const {
  Usage usage;
  for (const std::string& name : list()) {
    struct stat info {};
    if (lstat(path(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    ++usage.files;
    usage.bytes += static_cast<uint64_t>(info.st_size);
  }
  return usage;
}

void FileStore::beginHandOver(const std::string& key) {
  UTILS::THREAD::MutexLock lock(storeMutex);
  handingOver_.insert(key);
}

bool FileStore::finishHandOver(const std::string& key, bool delivered, Version sent) {
  UTILS::THREAD::MutexLock lock(storeMutex);
  handingOver_.erase(key);
  if (!delivered) return false;
  bool pairHere = false;
  Version tomb = 0;
  if (heldVersion(key, &pairHere, &tomb) != sent || !pairHere) return false;
  // Logged, so that replaying the log does not bring the pair back here.
  // Not waited for (a hand-over removes many): lost in a crash, the pair
  // comes back here as an older copy, which the ring settles as it does
  // any stray copy.
  if (!logged(LogRecord::kDrop, key, std::string(), sent, false).ok()) return false;
  struct stat gone {};
  const bool wasFile = lstat(path(key).c_str(), &gone) == 0 && S_ISREG(gone.st_mode);
  if (unlink(path(key).c_str()) != 0) {
    report_remove_error(errno);
    return false;
  }
  if (wasFile) countRemoved(static_cast<uint64_t>(gone.st_size));
  trimIfFull();
  return true;
}

}  // namespace STORE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
