// An append-only log of a store's changes with group commit: a writer
// appends its record and returns once a flush of the log covers it, and
// writers that append while a flush runs share the next one. So a batch
// of concurrent writes costs one flush of one file, where writing each
// key's file durably costs two flushes per write.
//
// A record is framed (magic, length, payload, checksum); reading stops at
// the first record that is cut short or does not match its checksum, which
// is what a crash in the middle of an append leaves at the end.
//
// FileStore appends every write and removal to one before it renames or
// removes the key's file, and replays it at start.
//
// Thread safety: every member may be called from any thread. Records are
// written whole and in order under one lock; the flush runs outside it, on
// a waiting writer's thread or, once flushSoon was called, on the log's
// own thread (which the destructor ends).
#ifndef NIMBRET_DHT_CORE_STORE_WRITELOG_H
#define NIMBRET_DHT_CORE_STORE_WRITELOG_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/utils/Status.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

struct LogRecord {
  // kDrop: the pair with this version left the store (handed over).
  enum Kind : std::uint8_t { kWrite = 'W', kRemove = 'R', kDrop = 'D' };
  Kind kind = kWrite;
  std::string key;
  std::string value;  // empty for a removal
  std::int64_t version = 0;
  bool operator==(const LogRecord& o) const {
    return kind == o.kind && key == o.key && value == o.value && version == o.version;
  }
};

class WriteLog {
 public:
  // Flushes the open file to the disk; 0 or -1 with errno, as fdatasync.
  using Flush = std::function<int(int fd)>;
  // Opens (creating it with `mode`) the log at `path` for appending.
  // `flush` stands in for fdatasync where a test needs a slow or failing disk.
  explicit WriteLog(std::string path, Flush flush = {}, unsigned mode = 0600);
  ~WriteLog();
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // Why the log cannot be used (it could not be opened), or ok.
  const Status& opened() const { return opened_; }
  // Appends `record` and returns once it is on the disk (`durable`), or at
  // once, to reach the disk with the next flush. A record that cannot be
  // written whole (a full disk) is cut off again and the log stays usable;
  // after a failed flush every later append fails: what the kernel dropped
  // cannot be told apart from what it kept.
  Status append(const LogRecord& record, bool durable = true);
  // append() in two steps, so that a writer can do other work while the
  // flush runs: write() puts the record in the file and gives its number;
  // wait() returns once every record up to that number is on the disk.
  Status write(const LogRecord& record, std::uint64_t* number);
  Status wait(std::uint64_t number);
  // Starts a flush of what is written so far on the log's own thread
  // (started with the first call), so that the writer can send its copies
  // meanwhile; wait() then finds the flush running or done.
  void flushSoon();
  // Empties the log (its records are known to be on the disk elsewhere).
  Status reset();
  // Flushes of the log so far (one per batch of appends).
  std::uint64_t flushes() const;
  // Bytes in the log now.
  std::uint64_t bytes() const;

  // Every whole record of the log at `path`, in order, up to the first one
  // cut short or damaged; empty when there is no log.
  static std::vector<LogRecord> readAll(const std::string& path);
  // The bytes of one record as the log holds it.
  static std::string frame(const LogRecord& record);

 private:
  const std::string path_;
  const Flush flush_;
  int fd_ = -1;
  Status opened_;

  mutable std::mutex mutex_;
  std::condition_variable flushed_cv_;
  std::uint64_t appended_ = 0;  // records written, numbered from 1
  std::uint64_t flushed_ = 0;   // every record up to this one is on the disk
  bool flushing_ = false;
  std::uint64_t flushes_ = 0;
  std::uint64_t bytes_ = 0;
  Status broken_;  // a write or flush failed: the log takes nothing more
  std::uint64_t wanted_ = 0;  // flushSoon asked for every record up to this one
  bool stopping_ = false;
  std::thread flusher_;  // runs flushWhenWanted once flushSoon was called

  // One flush of everything appended so far; mutex_ held on entry and on
  // return, released during the flush.
  void flushOnce(std::unique_lock<std::mutex>& lock);
  void flushWhenWanted();
};

}  // namespace STORE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_STORE_WRITELOG_H
