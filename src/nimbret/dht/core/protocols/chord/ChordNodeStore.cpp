// The key/value store of ChordNode: one file per key under the data
// directory, and the hand-over of pairs to a new predecessor.
//
// Unlike a naive hand-over, a file is removed only when its pair surely
// reached another peer's store: an empty reply from a peer other than this
// node, with no local write of the same key meanwhile. Anything else (no
// answer, the repair left us alone, the pair came back here, the peer's
// server refused the request) keeps the file for a later attempt.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

using UTILS::REQUEST::Request;

namespace {

// Longest data-file path, as the node has always formed it in 256 bytes.
constexpr std::size_t kMaxPath = 255;

std::string path_of(const std::string& key) { return PERSISTENCE_DIR + "/" + key; }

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

bool ChordNode::keyHasFile(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos && path_of(key).size() <= kMaxPath;
}

void ChordNode::removeFile(const std::string& filename) {
  std::lock_guard<std::mutex> lock(storeMutex);
  if (unlink(path_of(filename).c_str()) != 0) report_remove_error(errno);
}

void ChordNode::saveData(std::string filename, std::string value) {
  if (!keyHasFile(filename)) return;
  const std::string root = transport->getRoot();
  const std::string content = NIMBRET::UTILS::unserialize(value);
  std::lock_guard<std::mutex> lock(storeMutex);
  // Recreate the directories in case they were removed meanwhile.
  mkdir(root.c_str(), 0777);
  mkdir((root + "/data").c_str(), 0777);
  auto pending = handingOver.find(filename);
  if (pending != handingOver.end()) pending->second = true;
  int fd = open(path_of(filename).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, content);
  close(fd);
}

std::optional<std::string> ChordNode::readData(const std::string& filename) {
  if (!keyHasFile(filename)) return std::nullopt;
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(storeMutex);
    // Opened for reading and writing, as peers always have: a file this
    // node may not write reads as absent.
    int fd = open(path_of(filename).c_str(), O_RDWR | O_CLOEXEC);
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

std::string ChordNode::openData(std::string filename) {
  std::optional<std::string> value = readData(filename);
  return value ? *value : "null";
}

std::vector<std::string> ChordNode::listDataFiles() const {
  std::vector<std::string> names;
  DIR* dir = opendir(PERSISTENCE_DIR.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      isDir = stat(path_of(entry->d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (!isDir) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

ChordNode::HandOver ChordNode::handOver(const std::string& name, NodePtr destination, const Budget& budget) {
  std::optional<std::string> value = readData(name);
  if (!value) return HandOver::kKeptForGood;  // unreadable: keep it rather than send "null"
  {
    std::lock_guard<std::mutex> lock(storeMutex);
    handingOver[name] = false;
  }
  PeerReply r = forward(PUT, name, &*value, destination, false, budget);

  std::lock_guard<std::mutex> lock(storeMutex);
  bool storedHereMeanwhile = handingOver[name];
  handingOver.erase(name);
  if (r.kind == PeerReply::kDone && !storedHereMeanwhile) {
    if (unlink(path_of(name).c_str()) != 0) report_remove_error(errno);
    return HandOver::kMoved;
  }
  if (r.tooLarge) {
    // The peer would drop it unanswered, which looks like success: keep it.
    std::cerr << "Cannot hand over " << name << ": " << r.text << "; kept here" << std::endl;
    return HandOver::kKeptForGood;
  }
  return HandOver::kKept;
}

void ChordNode::stabilize() {
  if (AbstractChord::stabilize()) notified = true;
  const int self = static_cast<int>(getThisNode()->getId());
  if (getPredecessor()->getId() == getThisNode()->getId()) return;
  // A walk that had to keep pairs of another node's range is tried again
  // after a pause, not only when the next notification comes.
  constexpr std::chrono::seconds kHandOverRetry{2};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const bool retryDue = handOverPending && now >= nextHandOverRetry;
  if (!notified && !retryDue) return;
  bool kept = false;
  for (const std::string& name : listDataFiles()) {
    NodePtr pred = getPredecessor();  // read anew: a notification may arrive meanwhile
    if (pred->getId() == getThisNode()->getId() || stopping()) break;
    // The keys from the predecessor's identifier exclusive to ours stay here.
    if (insideRange(static_cast<int>(getIntSHA1(name)), static_cast<int>(pred->getId()) + 1, self)) continue;
    if (handOver(name, pred, Budget::forOperation(stopFd())) == HandOver::kKept) kept = true;
  }
  notified = false;
  handOverPending = kept;
  nextHandOverRetry = (std::chrono::steady_clock::now() + kHandOverRetry).time_since_epoch().count();
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
