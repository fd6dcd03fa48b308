/*
 * Saves peer lines to a file at most once every kEvery, and skips the write when the text matches
 * written_, its copy of what the file holds. load reads up to `most` lines and drops any longer
 * than kMaxLine. loaded records the lines that were kept, so an unchanged list is not written
 * again.
 */
#include "nimbret/dht/core/protocols/chord/PeersFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

std::vector<std::string> PeersFile::load(std::size_t most) {
  std::ifstream in(path_);
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < most && std::getline(in, line)) {
    if (line.size() <= kMaxLine) lines.push_back(line);
  }
  return lines;
}

void PeersFile::loaded(const std::vector<std::string>& kept) {
  written_.clear();
  for (const std::string& t : kept) written_ += t + "\n";
}

bool PeersFile::keep(const std::vector<std::string>& peers, Clock::time_point now) {
  if (now - writtenAt_ < kEvery || peers.empty()) return true;
  std::string text;
  for (const std::string& t : peers) text += t + "\n";
  if (text == written_) return true;
  // The clock is set before the attempt, so a failed write also waits kEvery before it is tried
  // again.
  writtenAt_ = now;
  const std::string temporary = path_ + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // False only when the temporary file cannot be opened; every other outcome returns true.
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // The rename replaces the file in one step, so a reader sees either the old list or the new one,
  // never part of one.
  if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
    unlink(temporary.c_str());
    return true;  // tried again once the list changes
  }
  written_ = text;
  return true;
}

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET
