// The pairs a node holds: one file per key, named by the key, in one
// directory (the save directory's "data"), with the bookkeeping that keeps a
// hand-over from removing a file that was written again meanwhile.
//
// Every pair carries a version (see Version), recorded in an extended
// attribute of its file with a hash of the value: tools that copy the file
// (cp -a, rsync -X, tar --xattrs) keep it, and one that drops it or changes
// the value (cp -r, an editor) leaves a file that counts as older than any
// versioned pair, so a restored backup never undoes a later write. On a
// file system without extended attributes the file's modification time
// holds the version instead. A removed key leaves a marker with the
// removal's version (a tombstone, an empty file in a directory beside the
// pairs, "removed" for "data"), so an older copy cannot bring it back.
//
// A write goes to a temporary file in the save directory's ".nimbret-tmp"
// (outside "data", so never listed, served or handed over) and is renamed
// over the key's file: a reader sees the old value or the new one, never
// part of one. Before the rename the write (key, value, version) is
// appended to the store's write log, ".nimbret-log-data" or
// ".nimbret-log-replicas" in the save directory, and the log is flushed:
// one flush makes the write durable, where flushing the file and then the
// directory took two. At start the log is replayed into the files (what
// is newer in the log than in the files), the files are flushed and the
// log emptied; it is emptied the same way whenever it grows past
// logTrimBytes. Removals and pairs handed over are logged too. A crash or
// a power cut thus leaves every answered write, and never part of a value.
// Reads only read. Nothing is ever opened through a symbolic
// link, and files and directories are private (0600 and 0700, or 0640 and
// 0750 with group reading on) whatever the umask.
//
// Thread safety: every operation may be called from any thread. A value is
// written to its temporary file without the lock; its version is decided
// and recorded under storeMutex, then it is logged without the lock (so
// writes of different keys share a flush of the log) and renamed into
// place under the lock again. A change of a key waits while another change
// of the same key is in flight, so two writes of one key always get
// increasing versions. Removals go the same way; the hand-over bookkeeping
// runs under the lock. Without the log, writes that finish close together
// share one flush of the directory (syncUpTo).
#ifndef NIMBRET_DHT_CORE_STORE_FILESTORE_H
#define NIMBRET_DHT_CORE_STORE_FILESTORE_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nimbret/dht/core/store/WriteLog.h"
#include "nimbret/dht/utils/Status.h"
#include "nimbret/dht/utils/thread/Mutex.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace STORE {

// A pair's version: nanoseconds of the real-time clock when the node
// responsible for it stored it, stamped once and carried unchanged by every
// copy and hand-over. When two copies meet, the newer one is kept. 0 is no
// version: older than any stamped one.
using Version = std::int64_t;

// The version one past `v`, the least that is newer (the top one stays).
inline Version next_version(Version v) { return v == INT64_MAX ? v : v + 1; }

// The problem of a removal of a key that is not there; peers pass it on as
// text.
constexpr char kNoSuchKeyProblem[] = "no such key";

// What became of a write or a removal: its status (a failure says why, for
// the operator and the error reply), and the key's version afterwards.
struct StoreResult {
  Status status;
  Version version = 0;     // the key's version here afterwards (a pair's or a tombstone's)
  bool keptNewer = false;  // a copy no newer than what is here was dropped
  StoreResult() = default;
  StoreResult(Status failed) : status(std::move(failed)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return status.ok(); }
};

struct StoreOptions {
  bool groupRead = false;  // let the directory's group read the pairs
  // Writes are still atomic but not flushed to the disk before they are
  // answered: faster on slow cards, and a power cut may lose the newest.
  bool relaxed = false;
  // A version further ahead of the clock than this is refused in a copy and
  // taken for no version where one is stored (setting max_clock_skew).
  std::int64_t maxSkewNs = 60LL * 1000000000;
  // The real-time clock in nanoseconds; null: the system's.
  std::function<Version()> clock;
  // The write log is emptied (after the files are flushed) once it holds
  // more than this.
  std::uint64_t logTrimBytes = 1u << 20;
  // Flushes the log's file; null: fdatasync (a test's slow disk otherwise).
  std::function<int(int fd)> logFlush;
};

// A key as this store holds it: a value, or a tombstone (removed).
struct Entry {
  std::string value;
  Version version = 0;
  bool removed = false;
};

class FileStore {
 public:
  using Options = StoreOptions;

  // Pairs live in `saveDir` + "/data".
  // Pairs live in `saveDir` + "/" + `area` ("data" for the pairs a node is
  // responsible for, "replicas" for copies it keeps for other nodes).
  explicit FileStore(std::string saveDir, Options options = {}, std::string area = "data");
  ~FileStore();

  // Why `saveDir` + "/data" cannot serve as a data directory (it is a
  // symbolic link, or exists and is no directory), or nothing.
  static std::optional<std::string> checkDataDirectory(const std::string& saveDir);
  // Makes what is missing of the save, data and temporary directories with
  // private modes (an existing data directory is given its mode too),
  // removes the temporary files a crash left behind, replays the write log
  // and opens it for the writes to come. Failures (a read-only disk) are
  // left to the writes to report. Runs before any other operation.
  void prepare();
  // Where this store's write log lives.
  std::string logPath() const;

  const std::string& dataDir() const { return dataDir_; }
  // Whether `key` may name a file of a store whose data directory is
  // `dataDir`: not empty, not "." or "..", no "/" or NUL byte, and a path
  // of at most 255 bytes.
  static bool keyHasFile(const std::string& dataDir, const std::string& key);
  bool keyHasFile(const std::string& key) const { return keyHasFile(dataDir_, key); }

  // Stores `content` as the key's file, durably and atomically. Without a
  // `version` the pair is a new write: it gets the current time, or one
  // nanosecond past the version held here (a pair's or a tombstone's) when
  // the clock is behind it. With one (a copy handed on by another node) it
  // replaces only something older: what is here and as new or newer stays,
  // which counts as done (keptNewer). A version further ahead of the clock
  // than maxSkewNs is refused.
  //
  // `whileFlushing`, when given, is called with the write's version once
  // the change is in the log, while the log's own thread flushes it (a
  // store without a log calls it once the write is in place). Other
  // changes of the key wait meanwhile, as they wait for the flush. A write
  // that fails after it was called fails as any other; the caller undoes
  // what it did.
  using WhileFlushing = std::function<void(Version)>;
  StoreResult write(const std::string& key, const std::string& content,
                    std::optional<Version> version = std::nullopt, const WhileFlushing& whileFlushing = {});
  // The version a new write of `key` gets now (see write); for a removal
  // too.
  Version nextVersion(const std::string& key);
  // The key, whether a value or a tombstone; nothing when neither is here.
  std::optional<Entry> entry(const std::string& key);
  // The file's content, each line cut at its first NUL byte; nothing when
  // there is no such (regular, not linked) file or it cannot be read.
  std::optional<std::string> read(const std::string& key);
  // The same with the pair's version.
  std::optional<std::pair<std::string, Version>> readVersioned(const std::string& key);
  // Removes the key's file and leaves a tombstone in its place. Without a
  // `version` the removal is a new one (stamped as a new write is); a key
  // with no file (never put, or removed already) is kNotFound (printing
  // "Error deleting file: ...") and records nothing.
  // With a `version` (a removal another node handed on) it applies only
  // over something older, and a key absent here gets the tombstone alone.
  StoreResult remove(const std::string& key, std::optional<Version> version = std::nullopt);
  // Every key held, values and tombstones, with its version.
  struct Listed {
    std::string key;
    Version version = 0;
    bool removed = false;
  };
  std::vector<Listed> listAll() const;
  // Drops the tombstone of `key` if it still has `version`.
  void forgetTombstone(const std::string& key, Version version);
  // How far ahead of the clock `version` lies, in nanoseconds (negative:
  // behind it).
  std::int64_t aheadOfClock(Version version) const { return version - now(); }
  // Names of the regular files; empty when the data directory cannot be
  // listed.
  std::vector<std::string> list() const;
  // How many regular files there are and their bytes together: running
  // figures kept by the store's own writes and removals, taken from a walk
  // of the directory the first time they are asked for, so a report costs
  // the same at any number of pairs. Files changed behind the node's back
  // are counted at its next start.
  struct Usage {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };
  Usage usage() const;
  // The same from a walk of the directory now (for tests and checks).
  Usage walkUsage() const;

  // A hand-over of `key` begins: until it finishes, the same copy coming
  // back (a peer routed it here again) is refused, so the hand-over cannot
  // take it for delivered and remove the only copy.
  void beginHandOver(const std::string& key);
  // It ends. When `delivered`, the file is removed unless the key was
  // written since it was read with version `sent` (every write changes the
  // version). True when it was removed.
  bool finishHandOver(const std::string& key, bool delivered, Version sent);

 private:
  std::string path(const std::string& key) const { return dataDir_ + "/" + key; }
  std::string tombstonePath(const std::string& key) const { return removedDir_ + "/" + key; }
  Version now() const;
  // The version recorded for the open file `fd` (0 when none, when it
  // belongs to other bytes than `content` (only the size is compared when
  // `content` is null), or when it lies beyond the skew bound); `st` is the
  // file's status.
  Version recordedVersion(int fd, const struct stat& st, const std::string* content) const;
  // Records `version` on the open file `fd` that holds `content`.
  int recordVersion(int fd, Version version, const std::string& content);
  // The version held for `key` (pair or tombstone, whichever is newer), and
  // whether a pair file is there.
  Version heldVersion(const std::string& key, bool* pairHere, Version* tombstone) REQUIRES(storeMutex);
  // Writes a tombstone of `key` with `version` into place.
  int placeTombstone(const std::string& key, Version version) REQUIRES(storeMutex);
  // Recreates a data or temporary directory removed meanwhile; the problem
  // when the data directory cannot be used.
  std::optional<StoreResult> ensureDirectories();
  // Flushes the data directory's entries up to the rename numbered
  // `ticket`. Writers that renamed while another one flushes wait for the
  // next flush and share it, so concurrent puts pay for one flush together.
  int syncUpTo(unsigned long ticket);
  // Applies what the write log holds and is newer than the files, flushes
  // the files and empties the log.
  void replayLog();
  // Empties the write log once it holds more than logTrimBytes, after
  // flushing every file of the store; with changes in flight, the last of
  // them does.
  void trimIfFull() REQUIRES(storeMutex);
  // Waits (releasing the lock meanwhile) until no change of `key` is in
  // flight and no trim of the log is waiting.
  void waitForKey(const std::string& key) REQUIRES(storeMutex);
  // Appends to the write log, when there is one; `durable`: on the disk
  // before this returns (called without storeMutex, so that writers share
  // the flush).
  Status logged(LogRecord::Kind kind, const std::string& key, const std::string& value, Version version,
                bool durable = true, const WhileFlushing& whileFlushing = {});
  // Whether each write flushes its own file and directory: neither relaxed
  // nor logged (a store that was not prepared, or whose log cannot be
  // opened), nor replaying the log (flushed once at its end).
  bool flushesEach() const { return !options_.relaxed && !log_ && !replaying_; }

  const std::string saveDir_;
  const std::string area_;
  const std::string dataDir_;
  const std::string tempDir_;
  const std::string removedDir_;  // tombstones
  std::atomic<bool> xattrs_{true};  // the file system keeps extended attributes
  const Options options_;
  std::atomic<unsigned long> tempCounter_{0};  // names temporary files apart
  std::unique_ptr<WriteLog> log_;  // set by prepare (none with relaxed writes)
  bool replaying_ = false;         // prepare replays the log: versions from any clock are taken
  // Serialises renames and removals of key files; guards what is marked.
  mutable UTILS::THREAD::Mutex storeMutex;
  unsigned long renames_ GUARDED_BY(storeMutex) = 0;  // renames and removals made so far, numbered from 1

  std::mutex syncMutex;  // guards synced_ and syncing_; taken before storeMutex, never after
  std::condition_variable syncDone;
  unsigned long synced_ = 0;  // every rename up to this one is on the disk
  bool syncing_ = false;
  std::set<std::string> handingOver_ GUARDED_BY(storeMutex);  // keys being handed over from here
  // Keys whose change is being logged (decided, not yet in place), and
  // whether the log waits for them to be emptied.
  std::set<std::string> inFlight_ GUARDED_BY(storeMutex);
  bool trimWanted_ GUARDED_BY(storeMutex) = false;
  std::condition_variable_any keysDone_;
  // The running figures of usage(). Known once walked; until then the
  // store's changes are not counted.
  mutable Usage usage_ GUARDED_BY(storeMutex);
  mutable bool usageKnown_ GUARDED_BY(storeMutex) = false;
  // A key file of `bytes` appears (`appeared`) or is replaced from `before`
  // bytes, or goes.
  void countWritten(bool appeared, uint64_t before, uint64_t bytes) REQUIRES(storeMutex);
  void countRemoved(uint64_t bytes) REQUIRES(storeMutex);
};

}  // namespace STORE
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_STORE_FILESTORE_H
