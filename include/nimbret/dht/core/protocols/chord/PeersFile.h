// The peers a node remembers across restarts (SAVE_DIR/.nimbret-peers, one
// node text a line): read once at start, so a ring whose boards all
// restarted finds itself again in any order, and rewritten at most every
// kEvery, only when the list changed, whole under another name and renamed
// over the file (a crash leaves the old list or the new one).
//
// Thread safety: the maintenance thread's (and the constructor's) alone.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERSFILE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERSFILE_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

class PeersFile {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{5};
  static constexpr std::size_t kMaxLine = 300;  // a node text is far shorter

  PeersFile() = default;
  explicit PeersFile(std::string path) : path_(std::move(path)) {}

  // The file's lines, at most `most`, longer ones skipped; none when it is
  // missing. What is read counts as written.
  std::vector<std::string> load(std::size_t most);
  // Notes the lines `kept` (of load's) as what the file holds.
  void loaded(const std::vector<std::string>& kept);
  // Writes `peers` when kEvery passed since the last write and they differ
  // from what the file holds; an empty list leaves the file as it is (a
  // node alone keeps the ring that was). False when the file cannot be
  // created (a failed write or rename is tried again with the next change).
  bool keep(const std::vector<std::string>& peers, Clock::time_point now);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string written_;  // what the file holds, as far as this node knows
  Clock::time_point writtenAt_{};
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_PEERSFILE_H
