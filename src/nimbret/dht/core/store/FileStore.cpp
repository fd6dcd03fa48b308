#include "nimbret/dht/core/store/FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

namespace {

// Longest data-file path, as the node has always formed it in 256 bytes.
constexpr std::size_t kMaxPath = 255;

void report_remove_error(int error) {
  std::cerr << "Error deleting file: " << std::strerror(error) << std::endl;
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
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FileStore::FileStore(std::string saveDir) : saveDir_(std::move(saveDir)), dataDir_(saveDir_ + "/data") {}

bool FileStore::keyHasFile(const std::string& dataDir, const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos && dataDir.size() + 1 + key.size() <= kMaxPath;
}

void FileStore::write(const std::string& key, const std::string& content) {
  if (!keyHasFile(key)) return;
  std::lock_guard<std::mutex> lock(storeMutex);
  // Recreate the directories in case they were removed meanwhile.
  mkdir(saveDir_.c_str(), 0777);
  mkdir(dataDir_.c_str(), 0777);
  auto pending = handingOver.find(key);
  if (pending != handingOver.end()) pending->second = true;
  int fd = open(path(key).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, content);
  close(fd);
}

std::optional<std::string> FileStore::read(const std::string& key) {
  if (!keyHasFile(key)) return std::nullopt;
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(storeMutex);
    // Opened for reading and writing, as peers always have: a file this
    // node may not write reads as absent.
    int fd = open(path(key).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    read_all(fd, raw);  // a read error ends the text like the end of the file
    close(fd);
  }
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
  return text;
}

void FileStore::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(storeMutex);
  if (unlink(path(key).c_str()) != 0) report_remove_error(errno);
}

std::vector<std::string> FileStore::list() const {
  std::vector<std::string> names;
  DIR* dir = opendir(dataDir_.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      isDir = stat(path(entry->d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (!isDir) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

void FileStore::beginHandOver(const std::string& key) {
  std::lock_guard<std::mutex> lock(storeMutex);
  handingOver[key] = false;
}

bool FileStore::finishHandOver(const std::string& key, bool delivered) {
  std::lock_guard<std::mutex> lock(storeMutex);
  const bool writtenMeanwhile = handingOver[key];
  handingOver.erase(key);
  if (!delivered || writtenMeanwhile) return false;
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
