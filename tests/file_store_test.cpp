// The file store on its own: exact values, atomic writes under a kill,
// refusals with their reasons, links, modes, leftovers, and the hand-over
// bookkeeping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nimbret/dht/core/store/FileStore.h"
#include "support/process.h"

using NIMBRET::DHT::CORE::STORE::FileStore;
using NIMBRET::DHT::Status;
using NIMBRET::DHT::CORE::STORE::Version;
using nimbret_test::mode_of;
using nimbret_test::read_file;
using nimbret_test::TempDir;

namespace {


std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileStore, KeepsEveryByteAsWritten) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  std::string value = "C:\\new\\table a\\_b\\\\n\n";
  for (int b = 1; b < 256; ++b) value += static_cast<char>(b);
  ASSERT_TRUE(store.write("k", value).ok());
  EXPECT_EQ(value, store.read("k").value_or("?"));
  EXPECT_EQ(value, read_file(dir.path() + "/data/k"));
  ASSERT_TRUE(store.write("k", "").ok());
  EXPECT_EQ("", store.read("k").value_or("?"));
  EXPECT_EQ(std::vector<std::string>{"k"}, store.list());
  EXPECT_TRUE(entries(dir.path() + "/.nimbret-tmp").empty()) << "no temporary file is left";
}

TEST(FileStore, AKilledWriterLeavesTheOldValueOrTheNewOne) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  const std::string before(1 << 20, 'o');
  ASSERT_TRUE(store.write("k", before).ok());
  // Writing 64 MiB takes long enough for a kill a few milliseconds after
  // the write began to land in the middle of it.
  const std::size_t kNew = 64u << 20;
  for (int run = 0; run < 4; ++run) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileStore writer(dir.path());
      const std::string value(kNew, static_cast<char>('a' + run));
      char c = 'w';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      writer.write("k", value);
      _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    close(ready[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + 2 * run));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string now = read_file(dir.path() + "/data/k");
    const bool old_value = now.size() == before.size() && now.find_first_not_of('o') == std::string::npos;
    const bool whole_new = now.size() == kNew && now.find_first_not_of(now.substr(0, 1)) == std::string::npos;
    EXPECT_TRUE(old_value || whole_new) << "run " << run << ": " << now.size() << " bytes";
    if (whole_new) {
      ASSERT_TRUE(FileStore(dir.path()).write("k", before).ok());
    }
  }
  // What the killed writers left is cleared when a store starts.
  FileStore(dir.path()).prepare();
  EXPECT_TRUE(entries(dir.path() + "/.nimbret-tmp").empty());
}

TEST(FileStore, RefusalsSayWhy) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  struct Case { std::string key; Status::Code error; };
  const Case writes[] = {
      {"", Status::kNoFile}, {".", Status::kNoFile}, {"..", Status::kNoFile},
      {"a/b", Status::kNoFile}, {std::string("a\0b", 3), Status::kNoFile},
      {std::string(300, 'k'), Status::kNoFile},
  };
  for (const auto& c : writes) {
    auto r = store.write(c.key, "v");
    EXPECT_EQ(c.error, r.status.code()) << c.key;
    EXPECT_FALSE(r.status.message().empty());
  }
  EXPECT_EQ(Status::kNotFound, store.remove("never").status.code());
  ASSERT_TRUE(store.write("gone", "v").ok());
  EXPECT_TRUE(store.remove("gone").ok());
  EXPECT_FALSE(store.read("gone").has_value());
  std::filesystem::create_directory(dir.path() + "/data/sub");
  EXPECT_EQ(Status::kNoFile, store.write("sub", "v").status.code()) << "a directory is no pair";
  EXPECT_TRUE(store.list().empty());
}

TEST(FileStore, NeverGoesThroughALink) {
  TempDir dir, outside;
  outside.write("secret", "outside");
  FileStore store(dir.path());
  store.prepare();
  ASSERT_EQ(0, symlink((outside.path() + "/secret").c_str(), (dir.path() + "/data/lnk").c_str()));
  EXPECT_FALSE(store.read("lnk").has_value());
  EXPECT_EQ(Status::kLink, store.write("lnk", "changed").status.code());
  EXPECT_EQ("outside", read_file(outside.path() + "/secret"));
  EXPECT_TRUE(store.list().empty()) << "a link is no pair";

  TempDir linked;
  ASSERT_EQ(0, symlink(outside.path().c_str(), (linked.path() + "/data").c_str()));
  EXPECT_TRUE(FileStore::checkDataDirectory(linked.path()).has_value());
  FileStore through(linked.path());
  EXPECT_EQ(Status::kLink, through.write("k", "v").status.code());
  EXPECT_FALSE(std::filesystem::exists(outside.path() + "/k"));
  EXPECT_FALSE(FileStore::checkDataDirectory(dir.path()).has_value());
}

TEST(FileStore, FilesArePrivateWhateverTheUmask) {
  const mode_t old = umask(0);
  struct Case { bool groupRead; mode_t dir, file; };
  for (const Case& c : {Case{false, 0700, 0600}, Case{true, 0750, 0640}}) {
    TempDir dir;
    const std::string save = dir.path() + "/save";
    FileStore::Options options;
    options.groupRead = c.groupRead;
    FileStore store(save, options);
    store.prepare();
    ASSERT_TRUE(store.write("k", "v").ok());
    EXPECT_EQ(c.dir, mode_of(save)) << c.groupRead;
    EXPECT_EQ(c.dir, mode_of(save + "/data")) << c.groupRead;
    EXPECT_EQ(0700u, mode_of(save + "/.nimbret-tmp"));
    EXPECT_EQ(c.file, mode_of(save + "/data/k")) << c.groupRead;
  }
  // An existing data directory open to all is closed at start.
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/data");
  chmod((dir.path() + "/data").c_str(), 0777);
  FileStore(dir.path()).prepare();
  EXPECT_EQ(0700u, mode_of(dir.path() + "/data"));
  umask(old);
}

TEST(FileStore, ACopyHandedOnReplacesOnlyAnOlderPair) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  ASSERT_TRUE(store.write("k", "first").ok());
  const auto first = store.readVersioned("k");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(store.write("k", "older copy", first->second - 1).ok()) << "an older copy is no failure";
  EXPECT_EQ("first", store.read("k").value_or("?"));
  EXPECT_TRUE(store.write("k", "same age", first->second).ok());
  EXPECT_EQ("first", store.read("k").value_or("?"));
  ASSERT_TRUE(store.write("k", "newer copy", first->second + 1000).ok());
  EXPECT_EQ("newer copy", store.read("k").value_or("?"));
  EXPECT_EQ(first->second + 1000, store.readVersioned("k")->second) << "a copy keeps its version";
  // A new write is newer than anything stored, even with the clock behind.
  ASSERT_TRUE(store.write("k", "ahead", first->second + 30LL * 1000000000).ok());
  ASSERT_TRUE(store.write("k", "newest").ok());
  EXPECT_GT(store.readVersioned("k")->second, first->second + 30LL * 1000000000);
  EXPECT_TRUE(store.write("absent", "copy", 5).ok());
  EXPECT_EQ(5, store.readVersioned("absent")->second);
}

TEST(FileStore, AHandOverKeepsAFileWrittenMeanwhile) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  ASSERT_TRUE(store.write("k", "old").ok());
  const Version sent = store.readVersioned("k")->second;
  store.beginHandOver("k");
  ASSERT_TRUE(store.write("k", "new").ok());
  EXPECT_FALSE(store.finishHandOver("k", true, sent));
  EXPECT_EQ("new", store.read("k").value_or("?"));
  const Version now = store.readVersioned("k")->second;
  store.beginHandOver("k");
  EXPECT_FALSE(store.finishHandOver("k", false, now)) << "not delivered: kept";
  store.beginHandOver("k");
  EXPECT_TRUE(store.finishHandOver("k", true, now));
  EXPECT_FALSE(store.read("k").has_value());
  EXPECT_FALSE(store.finishHandOver("k", true, sent)) << "nothing left to remove";
}

TEST(FileStore, APairHandedOverThatComesBackIsNotTakenForDelivered) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  ASSERT_TRUE(store.write("k", "v").ok());
  const Version sent = store.readVersioned("k")->second;
  store.beginHandOver("k");
  // The peer routed the pair back here: refused, so its reply is no "done".
  EXPECT_EQ(Status::kHandingOver, store.write("k", "v", sent).status.code());
  EXPECT_TRUE(store.write("k", "v", sent - 1).ok()) << "an older copy is simply dropped";
  EXPECT_FALSE(store.finishHandOver("k", false, sent));
  EXPECT_TRUE(store.write("k", "v", sent).ok()) << "outside a hand-over the same copy is already here";
  EXPECT_EQ("v", store.read("k").value_or("?"));
}

// Versions with a clock the test sets: stamped once by the writer, never
// below what is held, carried by copies, bounded ahead of the clock, and
// recorded where a copy of the file by hand does not carry them over.
// The running figures of the pairs held (what /stats and /metrics report)
// agree with a walk of the directory after writes, overwrites of other
// sizes, removals and hand-overs from several threads at once, and after
// the directory was removed behind the store's back.
TEST(FileStore, RunningFiguresAgreeWithAWalk) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  ASSERT_TRUE(store.write("before", "counted by the first walk").ok());
  EXPECT_EQ(1u, store.usage().files);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string((t * 37 + i) % 60);
        switch (i % 5) {
          case 0:
          case 1:
            store.write(key, std::string(static_cast<std::size_t>(i % 23), 'v'));
            break;
          case 2:
            store.remove(key);
            break;
          case 3:
            if (auto e = store.entry(key)) {
              store.beginHandOver(key);
              store.finishHandOver(key, true, e->version);
            }
            break;
          default: {
            // A copy handed on with its version.
            const Version v = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            store.write(key, "copy", v);
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  const FileStore::Usage running = store.usage(), walked = store.walkUsage();
  EXPECT_EQ(walked.files, running.files);
  EXPECT_EQ(walked.bytes, running.bytes);
  std::filesystem::remove_all(dir.path() + "/data");
  ASSERT_TRUE(store.write("after", "xyz").ok());
  EXPECT_EQ(1u, store.usage().files);
  EXPECT_EQ(3u, store.usage().bytes);
}

TEST(Versions, StampedOnceBoundedAndRecordedWithTheValue) {
  TempDir dir;
  std::atomic<Version> clock{1000000000000};
  FileStore::Options options;
  options.clock = [&] { return clock.load(); };
  options.maxSkewNs = 60LL * 1000000000;
  FileStore store(dir.path(), options);
  store.prepare();
  const Version t = clock;
  const Version skew = options.maxSkewNs;
  struct Step {
    const char* what;
    Version clockAt;                 // the clock when the step runs
    std::optional<Version> version;  // a copy's version; none: a new write
    Status::Code error;
    bool keptNewer;
    Version held;  // the key's version afterwards
  };
  const Step steps[] = {
      {"a new write takes the clock", t, std::nullopt, Status::kOk, false, t},
      {"a second one at the same time goes one past it", t, std::nullopt, Status::kOk, false, t + 1},
      {"a clock that stepped back never goes below what is held", t - 5000, std::nullopt, Status::kOk, false, t + 2},
      {"an older copy is dropped and says so", t, t + 1, Status::kOk, true, t + 2},
      {"a copy of the same version too", t, t + 2, Status::kOk, true, t + 2},
      {"a newer copy keeps its version", t, t + 1000, Status::kOk, false, t + 1000},
      {"a copy the skew bound allows", t, t + skew, Status::kOk, false, t + skew},
      {"a copy from further ahead is refused", t, t + skew + 1, Status::kFuture, false, t + skew},
      {"a copy near the 64-bit limit is refused", t, std::numeric_limits<Version>::max(), Status::kFuture, false, t + skew},
      {"a new write goes past the newest", t, std::nullopt, Status::kOk, false, t + skew + 1},
  };
  for (const Step& s : steps) {
    clock = s.clockAt;
    const auto r = store.write("k", s.what, s.version);
    EXPECT_EQ(s.error, r.status.code()) << s.what << ": " << r.status.message();
    EXPECT_EQ(s.keptNewer, r.keptNewer) << s.what;
    EXPECT_EQ(s.held, store.readVersioned("k")->second) << s.what;
  }
  EXPECT_NE(std::string::npos, store.write("k", "x", t + 2 * skew).status.message().find("60 s allowed (max_clock_skew)"));

  // Once the clock has fallen behind a held version by more than the skew
  // bound (a version no clock of the ring gave), it counts for none.
  clock = t - 3 * skew;
  EXPECT_EQ(0, store.readVersioned("k")->second);
  EXPECT_EQ(clock.load(), store.write("k", "now").version);

  // Saturation: with a clock at the top of the range, versions stay there.
  clock = std::numeric_limits<Version>::max() - 1;
  EXPECT_EQ(std::numeric_limits<Version>::max() - 1, store.write("top", "a").version);
  EXPECT_EQ(std::numeric_limits<Version>::max(), store.write("top", "b").version);
  EXPECT_EQ(std::numeric_limits<Version>::max(), store.write("top", "c").version);
}

TEST(Versions, ACopyOfTheFileWithoutItsRecordCountsForNone) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  ASSERT_TRUE(store.write("k", "value").ok());
  ASSERT_GT(store.readVersioned("k")->second, 0);
  // Copied as cp -r copies (the bytes, not the attributes), or edited.
  const std::string file = dir.path() + "/data/k";
  std::filesystem::copy_file(file, file + ".copy");
  std::filesystem::rename(file + ".copy", file);
  EXPECT_EQ(0, store.readVersioned("k")->second);
  ASSERT_TRUE(store.write("k", "value").ok());
  std::ofstream(file, std::ios::trunc) << "edited";
  EXPECT_EQ(0, store.readVersioned("k")->second) << "a record of other bytes";
  EXPECT_EQ("edited", store.read("k").value_or("?"));
  // Such a pair loses to any versioned copy.
  ASSERT_TRUE(store.write("k", "copy", 1).ok());
  EXPECT_EQ("copy", store.read("k").value_or("?"));
}

TEST(Versions, ARemovalLeavesATombstoneThatOlderCopiesCannotUndo) {
  TempDir dir;
  FileStore store(dir.path());
  store.prepare();
  ASSERT_TRUE(store.write("k", "v").ok());
  const Version written = store.readVersioned("k")->second;
  const auto removed = store.remove("k");
  ASSERT_TRUE(removed.ok()) << removed.status.message();
  EXPECT_GT(removed.version, written);
  EXPECT_FALSE(store.read("k").has_value());
  EXPECT_TRUE(store.list().empty()) << "a tombstone is no pair";
  ASSERT_TRUE(store.entry("k").has_value());
  EXPECT_TRUE(store.entry("k")->removed);
  // The copy the removal overtook comes late: dropped.
  const auto late = store.write("k", "v", written);
  EXPECT_TRUE(late.keptNewer);
  EXPECT_FALSE(store.read("k").has_value());
  // A write after the removal goes above it and clears it.
  const auto again = store.write("k", "w");
  EXPECT_GT(again.version, removed.version);
  EXPECT_EQ("w", store.read("k").value_or("?"));
  EXPECT_FALSE(store.entry("k")->removed);
  // A removal handed on with its version; one older than the pair is dropped.
  EXPECT_TRUE(store.remove("k", again.version - 1).keptNewer);
  EXPECT_TRUE(store.remove("k", again.version + 1).ok());
  EXPECT_TRUE(store.remove("absent", 5).ok()) << "a removal of a key never held is recorded";
  const auto all = store.listAll();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("absent", all[0].key);
  EXPECT_TRUE(all[0].removed);
  EXPECT_EQ(5, all[0].version);
  EXPECT_EQ(again.version + 1, all[1].version);
  store.forgetTombstone("absent", 4);
  EXPECT_EQ(2u, store.listAll().size()) << "another version: kept";
  store.forgetTombstone("absent", 5);
  EXPECT_EQ(1u, store.listAll().size());
  EXPECT_EQ(Status::kNotFound, store.remove("never").status.code()) << "the design's answer for a missing key";
}

}  // namespace

namespace {

using NIMBRET::DHT::CORE::STORE::Entry;
using NIMBRET::DHT::CORE::STORE::WriteLog;

// What a crash may leave of the files a store wrote since its last flush
// of them: the log is flushed before every write is answered, the files
// never are (until the log is emptied).
enum class Crash { kFilesKept, kNoFileReachedTheDisk, kNamesWithoutValues };

void leave_after(Crash crash, const std::string& saveDir) {
  if (crash == Crash::kFilesKept) return;
  for (const char* area : {"/data", "/removed"}) {
    const std::string dir = saveDir + area;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (crash == Crash::kNoFileReachedTheDisk) {
        std::filesystem::remove(e.path());
      } else {
        ASSERT_EQ(0, truncate(e.path().c_str(), 0));  // the version record stays, the bytes do not
      }
    }
  }
}

bool same(const std::optional<Entry>& a, const std::optional<Entry>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->value == b->value && a->version == b->version && a->removed == b->removed;
}

std::string show(const std::optional<Entry>& e) {
  if (!e) return "(none)";
  return (e->removed ? "removed" : "\"" + e->value + "\"") + " @" + std::to_string(e->version);
}

// Every write, removal and hand-over the store answered is there after a
// restart, whatever the crash left of the files, and the log is empty again.
TEST(WriteLogReplay, EveryAnsweredChangeSurvivesLosingTheUnflushedFiles) {
  for (Crash crash : {Crash::kFilesKept, Crash::kNoFileReachedTheDisk, Crash::kNamesWithoutValues}) {
    SCOPED_TRACE(static_cast<int>(crash));
    TempDir dir;
    std::map<std::string, std::optional<Entry>> expected;
    {
      FileStore store(dir.path());
      store.prepare();
      ASSERT_TRUE(store.write("a", "1").ok());
      ASSERT_TRUE(store.write("b", "two\nlines").ok());
      ASSERT_TRUE(store.write("a", "3").ok());
      ASSERT_TRUE(store.write("c", "4").ok());
      ASSERT_TRUE(store.remove("c").ok());
      ASSERT_TRUE(store.write("d", "5").ok());
      const Version d = store.readVersioned("d")->second;
      store.beginHandOver("d");
      ASSERT_TRUE(store.finishHandOver("d", true, d));
      ASSERT_TRUE(store.write("e", "a copy", 1000).ok());
      for (const char* k : {"a", "b", "c", "d", "e"}) expected[k] = store.entry(k);
      ASSERT_FALSE(expected["c"]->value.size()) << "c is a tombstone";
      ASSERT_FALSE(expected["d"].has_value());
    }
    leave_after(crash, dir.path());
    FileStore again(dir.path());
    again.prepare();
    for (const auto& [key, entry] : expected) {
      EXPECT_TRUE(same(entry, again.entry(key))) << key << ": " << show(entry) << " written, " << show(again.entry(key))
                                                 << " after the restart";
    }
    EXPECT_TRUE(WriteLog::readAll(again.logPath()).empty()) << "replayed and emptied";
    EXPECT_EQ(0600u, mode_of(again.logPath()));
  }
}

// The log is emptied once it passes its bound (the files flushed first),
// so it stays small however long the node writes; what was written reads
// back after a restart that replays nothing.
TEST(WriteLogReplay, TheLogStaysWithinItsBound) {
  TempDir dir;
  FileStore::Options options;
  options.logTrimBytes = 4096;
  {
    FileStore store(dir.path(), options);
    store.prepare();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(store.write("k" + std::to_string(i % 50), std::string(100, static_cast<char>('a' + i % 26))).ok());
      ASSERT_LE(std::filesystem::file_size(store.logPath()), 4096u + 200u);
    }
  }
  FileStore again(dir.path(), options);
  again.prepare();
  for (int i = 150; i < 200; ++i) {
    EXPECT_EQ(std::string(100, static_cast<char>('a' + i % 26)), again.read("k" + std::to_string(i % 50)).value_or("?"));
  }
}

// A board without a real-time clock may come back from a power cut with
// its clock far behind: the log's writes are replayed all the same. A
// store that no longer logs (relaxed writes) replays the log once and
// removes it.
TEST(WriteLogReplay, ReplaysWhateverTheClockSaysAndRelaxedWritesEndTheLog) {
  TempDir dir;
  {
    FileStore store(dir.path());
    store.prepare();
    ASSERT_TRUE(store.write("k", "v").ok());
  }
  leave_after(Crash::kNoFileReachedTheDisk, dir.path());
  FileStore::Options behind;
  behind.clock = [] { return Version(1000000000); };  // 1970
  behind.relaxed = true;
  FileStore again(dir.path(), behind);
  again.prepare();
  EXPECT_EQ("v", again.read("k").value_or("(lost)"));
  EXPECT_FALSE(std::filesystem::exists(again.logPath()));
}

}  // namespace

namespace {

// Writers of different keys share flushes of the log, writers of one key
// still get increasing versions, and the log is emptied while they write,
// with every answered write in place at the end.
TEST(WriteLogReplay, WritersShareFlushesAndKeepTheOrderOfEachKey) {
  TempDir dir;
  std::atomic<int> flushes{0};
  FileStore::Options options;
  options.logTrimBytes = 8192;
  options.logFlush = [&](int fd) {
    ++flushes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow card
    return fdatasync(fd);
  };
  FileStore store(dir.path(), options);
  store.prepare();
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  struct Done {
    std::string key, value;
    Version version;
  };
  std::mutex doneMutex;
  std::vector<Done> done;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Half the writes go to four keys every thread shares.
        const std::string key = i % 2 == 0 ? "shared" + std::to_string(i % 8) : "own" + std::to_string(t) + "-" + std::to_string(i);
        const std::string value = std::to_string(t) + ":" + std::to_string(i);
        auto r = store.write(key, value);
        ASSERT_TRUE(r.ok()) << r.status.message();
        std::lock_guard<std::mutex> lock(doneMutex);
        done.push_back({key, value, r.version});
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_LT(flushes.load(), kThreads * kEach / 2) << "writers did not share flushes of the log";
  std::map<std::string, Done> newest;
  std::map<std::string, std::set<Version>> versions;
  for (const Done& d : done) {
    EXPECT_TRUE(versions[d.key].insert(d.version).second) << d.key << ": two writes got version " << d.version;
    if (!newest.count(d.key) || d.version > newest[d.key].version) newest[d.key] = d;
  }
  for (const auto& [key, d] : newest) {
    const auto here = store.readVersioned(key);
    ASSERT_TRUE(here.has_value()) << key;
    EXPECT_EQ(d.value, here->first) << key;
    EXPECT_EQ(d.version, here->second) << key;
  }
  EXPECT_LE(std::filesystem::file_size(store.logPath()), 8192u + 4096u) << "the log was emptied as it grew";
}

}  // namespace
