#include "nimbret/dht/core/store/FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

namespace {

// Longest data-file path, as the node has always formed it in 256 bytes.
constexpr std::size_t kMaxPath = 255;
constexpr char kTempDirName[] = "/.nimbret-tmp";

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
      return {StoreError::kDiskFull, "no space left on the data disk"};
    case EROFS:
    case EACCES:
    case EPERM:
      return {StoreError::kReadOnly, "the data directory cannot be written (" + error_text(err) + ")"};
    case ELOOP:
      return {StoreError::kLink, "the key's file is a symbolic link"};
    default:
      return {StoreError::kFailed, doing + ": " + error_text(err)};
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

}  // namespace

FileStore::FileStore(std::string saveDir, Options options, std::string area)
    : saveDir_(std::move(saveDir)),
      area_(std::move(area)),
      dataDir_(saveDir_ + "/" + area_),
      tempDir_(saveDir_ + kTempDirName),
      options_(options) {}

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
  if (lstat(tempDir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (DIR* dir = opendir(tempDir_.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((tempDir_ + "/" + name).c_str());
    }
    closedir(dir);
  }
}

bool FileStore::keyHasFile(const std::string& dataDir, const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos && dataDir.size() + 1 + key.size() <= kMaxPath;
}

std::optional<StoreResult> FileStore::ensureDirectories() {
  struct stat st {};
  if (lstat(dataDir_.c_str(), &st) != 0) {
    // Removed meanwhile: made again, as writes always have.
    make_dir(saveDir_, dir_mode(options_));
    make_dir(dataDir_, dir_mode(options_));
  } else if (S_ISLNK(st.st_mode)) {
    return StoreResult{StoreError::kLink, "the data directory is a symbolic link"};
  } else if (!S_ISDIR(st.st_mode)) {
    return StoreResult{StoreError::kFailed, "the data directory is not a directory"};
  }
  if (lstat(tempDir_.c_str(), &st) != 0) {
    make_dir(tempDir_, 0700);
  } else if (!S_ISDIR(st.st_mode)) {
    return StoreResult{StoreError::kLink, tempDir_ + " is not a directory"};
  }
  return std::nullopt;
}

StoreResult FileStore::write(const std::string& key, const std::string& content, std::optional<Version> version) {
  if (!keyHasFile(key)) return {StoreError::kNoFile, "the key cannot name a file"};
  if (auto problem = ensureDirectories()) return *problem;
  const std::string temp =
      tempDir_ + "/" + area_ + "-" + std::to_string(getpid()) + "-" + std::to_string(tempCounter_++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(options_));
  if (fd < 0) return failure(errno, "cannot create a temporary file");
  // The whole value reaches the disk before it takes the key's name (unless
  // the operator relaxed that: then a power cut may lose the newest values,
  // but the rename still keeps any reader from seeing part of one).
  bool written = fchmod(fd, file_mode(options_)) == 0 && write_all(fd, content) &&
                 (options_.relaxed || fdatasync(fd) == 0);
  int err = written ? 0 : errno;
  if (close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    unlink(temp.c_str());
    return failure(err, "cannot write the value");
  }
  unsigned long ticket;
  {
    std::lock_guard<std::mutex> lock(storeMutex);
    struct stat st {};
    const bool exists = lstat(path(key).c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      unlink(temp.c_str());
      if (S_ISLNK(st.st_mode)) return {StoreError::kLink, "the key's file is a symbolic link"};
      return {StoreError::kNoFile, "the key names something that is not a file"};
    }
    const Version stored = exists ? version_of(st) : 0;
    if (version && exists && stored >= *version) {
      unlink(temp.c_str());
      if (stored == *version && handingOver_.count(key) != 0) {
        return {StoreError::kHandingOver, "the pair is being handed over from this node"};
      }
      return {};  // what is here is as new: the older copy is dropped
    }
    const timespec times[2] = {{0, UTIME_OMIT}, as_timespec(version ? *version : std::max(now_ns(), stored + 1))};
    if (utimensat(AT_FDCWD, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      unlink(temp.c_str());
      return failure(err, "cannot set the value's version");
    }
    if (rename(temp.c_str(), path(key).c_str()) != 0) {
      err = errno;
      unlink(temp.c_str());
      return failure(err, "cannot put the value in place");
    }
    ticket = ++renames_;
  }
  if (!options_.relaxed && (err = syncUpTo(ticket)) != 0) return failure(err, "cannot flush the data directory");
  return {};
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
      std::lock_guard<std::mutex> store(storeMutex);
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
  return std::make_pair(std::move(text), version_of(st));
}

StoreResult FileStore::remove(const std::string& key) {
  if (!keyHasFile(key)) {
    // No such key can have a file: it fails as a missing file does.
    report_remove_error(ENOENT);
    return {StoreError::kNoFile, "the key cannot name a file"};
  }
  unsigned long ticket;
  {
    std::lock_guard<std::mutex> lock(storeMutex);
    if (unlink(path(key).c_str()) != 0) {
      const int err = errno;
      report_remove_error(err);
      if (err == ENOENT) return {StoreError::kNotFound, "no such key"};
      return failure(err, "cannot remove the key's file");
    }
    ticket = ++renames_;
  }
  if (options_.relaxed) return {};
  if (int err = syncUpTo(ticket)) return failure(err, "cannot flush the data directory");
  return {};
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
  std::lock_guard<std::mutex> lock(storeMutex);
  handingOver_.insert(key);
}

bool FileStore::finishHandOver(const std::string& key, bool delivered, Version sent) {
  std::lock_guard<std::mutex> lock(storeMutex);
  handingOver_.erase(key);
  if (!delivered) return false;
  struct stat st {};
  if (lstat(path(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || version_of(st) != sent) return false;
  if (unlink(path(key).c_str()) != 0) {
    report_remove_error(errno);
    return false;
  }
  return true;
}

}  // namespace STORE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
