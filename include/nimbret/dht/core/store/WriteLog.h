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
// Not yet used by FileStore: the store's writes still flush their own
// files. This is the log it will append to.
//
// Thread safety: append, flushes and reset may be called from any thread.
// Records are written whole and in order under one lock; the flush runs
// outside it.
#ifndef NIMBRET_DHT_CORE_STORE_WRITELOG_H
#define NIMBRET_DHT_CORE_STORE_WRITELOG_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nimbret/dht/utils/Status.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

struct LogRecord {
  enum Kind : std::uint8_t { kWrite = 'W', kRemove = 'R' };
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
  // Opens (creating it with mode 0600) the log at `path` for appending.
  // `flush` stands in for fdatasync where a test needs a slow or failing disk.
  explicit WriteLog(std::string path, Flush flush = {});
  ~WriteLog();
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // Why the log cannot be used (it could not be opened), or ok.
  const Status& opened() const { return opened_; }
  // Appends `record` and returns once it is on the disk. After a failed
  // flush every later append fails too: what the kernel dropped cannot be
  // told apart from what it kept.
  Status append(const LogRecord& record);
  // Empties the log (its records are known to be on the disk elsewhere).
  Status reset();
  // Flushes of the log so far (one per batch of appends).
  std::uint64_t flushes() const;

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
  Status broken_;  // a write or flush failed: the log takes nothing more
};

}  // namespace STORE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_STORE_WRITELOG_H
