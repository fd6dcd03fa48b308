// The pairs a node holds: one file per key, named by the key, in one
// directory (the save directory's "data"), with the bookkeeping that keeps a
// hand-over from removing a file that was written again meanwhile.
//
// Thread safety: every operation may be called from any thread; writes,
// removals and the hand-over bookkeeping are serialised by storeMutex.
#ifndef NIMBRET_DHT_CORE_STORE_FILESTORE_H
#define NIMBRET_DHT_CORE_STORE_FILESTORE_H

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

class FileStore {
 public:
  // Pairs live in `saveDir` + "/data".
  explicit FileStore(std::string saveDir);

  const std::string& dataDir() const { return dataDir_; }
  // Whether `key` may name a file of a store whose data directory is
  // `dataDir`: not empty, not "." or "..", no "/" or NUL byte, and a path
  // of at most 255 bytes.
  static bool keyHasFile(const std::string& dataDir, const std::string& key);
  bool keyHasFile(const std::string& key) const { return keyHasFile(dataDir_, key); }

  // Writes `content` as the key's file (a key with no file is skipped).
  void write(const std::string& key, const std::string& content);
  // The file's content, each line cut at its first NUL byte; nothing when
  // the file cannot be opened.
  std::optional<std::string> read(const std::string& key);
  // Removes the key's file; prints "Error deleting file: ..." when it cannot.
  void remove(const std::string& key);
  // Names of the entries that are not directories; empty when the data
  // directory cannot be listed.
  std::vector<std::string> list() const;

  // A hand-over of `key` begins: a write of the key from now on keeps the file.
  void beginHandOver(const std::string& key);
  // It ends: the file is removed when `delivered` and the key was not
  // written meanwhile. True when it was removed.
  bool finishHandOver(const std::string& key, bool delivered);

 private:
  std::string path(const std::string& key) const { return dataDir_ + "/" + key; }

  const std::string saveDir_;
  const std::string dataDir_;
  std::mutex storeMutex;  // guards the files and handingOver
  // Keys being handed over; true once the key was written meanwhile.
  std::map<std::string, bool> handingOver;
};

}  // namespace STORE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_STORE_FILESTORE_H
