// The store's write log: records read back as written, a crash in the
// middle of an append loses only that record, concurrent appends share
// flushes, and a failed flush fails every append after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nimbret/dht/core/store/WriteLog.h"
#include "support/node_process.h"
#include "support/process.h"

namespace {

using NIMBRET::DHT::Status;
using NIMBRET::DHT::CORE::STORE::LogRecord;
using NIMBRET::DHT::CORE::STORE::WriteLog;

std::vector<LogRecord> sample_records() {
  return {
      {LogRecord::kWrite, "key", "value", 1765000000000000001},
      {LogRecord::kWrite, "k2", std::string("nul\0and\nlines\r\n", 15), 7},
      {LogRecord::kRemove, "key", "", 1765000000000000002},
      {LogRecord::kWrite, std::string(255, 'x'), std::string(100000, 'v'), 0},
      {LogRecord::kWrite, "empty", "", -1},
      {LogRecord::kDrop, "k2", "", 7},
  };
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void replace_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(WriteLog, RecordsReadBackAsWrittenAcrossReopens) {
  nimbret_test::TempDir dir;
  const std::string path = dir.path() + "/log";
  const std::vector<LogRecord> records = sample_records();
  {
    WriteLog log(path);
    ASSERT_TRUE(log.opened().ok()) << log.opened().message();
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(log.append(records[i]).ok());
  }
  WriteLog again(path);  // appends after what is there
  for (std::size_t i = 3; i < records.size(); ++i) ASSERT_TRUE(again.append(records[i]).ok());
  EXPECT_EQ(records, WriteLog::readAll(path));
  EXPECT_EQ(0600u, static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::all));

  ASSERT_TRUE(again.reset().ok());
  EXPECT_TRUE(WriteLog::readAll(path).empty());
  // One appended without waiting goes to the disk with the next flush.
  const std::uint64_t flushed = again.flushes();
  ASSERT_TRUE(again.append(records[5], false).ok());
  EXPECT_EQ(flushed, again.flushes());
  ASSERT_TRUE(again.append(records[0]).ok());
  EXPECT_EQ(flushed + 1, again.flushes());
  EXPECT_EQ((std::vector<LogRecord>{records[5], records[0]}), WriteLog::readAll(path));
  EXPECT_TRUE(WriteLog::readAll(dir.path() + "/none").empty());
}

// Whatever a crash leaves of the last append (any prefix of it, or any
// byte of it changed), the records before it read back and nothing else.
TEST(WriteLog, ACutOrDamagedLastRecordLosesOnlyThatRecord) {
  nimbret_test::TempDir dir;
  const std::string path = dir.path() + "/log";
  const std::vector<LogRecord> before = {sample_records()[0], sample_records()[2]};
  const LogRecord last{LogRecord::kWrite, "last", "the value of the last record", 42};
  std::string whole;
  for (const auto& r : before) whole += WriteLog::frame(r);
  const std::size_t start = whole.size();
  whole += WriteLog::frame(last);

  replace_file(path, whole);
  ASSERT_EQ(3u, WriteLog::readAll(path).size());
  for (std::size_t cut = start; cut < whole.size(); ++cut) {
    replace_file(path, whole.substr(0, cut));
    ASSERT_EQ(before, WriteLog::readAll(path)) << "cut at " << cut;
  }
  for (std::size_t at = start; at < whole.size(); ++at) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    replace_file(path, damaged);
    ASSERT_EQ(before, WriteLog::readAll(path)) << "byte " << at << " changed";
  }
  // Garbage after a damaged record is not read either.
  replace_file(path, whole.substr(0, start + 3) + WriteLog::frame(last));
  EXPECT_EQ(before, WriteLog::readAll(path));
}

// With a slow disk, writers that append while a flush runs wait for the
// next one together: far fewer flushes than appends, and no append returns
// before a flush that began after its record was written.
TEST(WriteLog, ConcurrentAppendsShareFlushes) {
  nimbret_test::TempDir dir;
  const std::string path = dir.path() + "/log";
  std::atomic<std::uint64_t> sizeAtFlush{0};
  WriteLog log(path, [&](int fd) {
    sizeAtFlush = static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fdatasync(fd);
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<int> early{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const LogRecord r{LogRecord::kWrite, "t" + std::to_string(t), std::to_string(i), i};
        ASSERT_TRUE(log.append(r).ok());
        // Our record is in the file: the flush that covered it saw a file
        // at least this long... unless the record came after that flush.
        const std::string bytes = file_bytes(path);
        if (sizeAtFlush.load() < bytes.find(WriteLog::frame(r)) + WriteLog::frame(r).size()) ++early;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(0, early.load()) << "an append returned before a flush covered it";
  EXPECT_LE(log.flushes(), static_cast<std::uint64_t>(kThreads * kEach / 2)) << "appends did not share flushes";
  const std::vector<LogRecord> read = WriteLog::readAll(path);
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), read.size());
  std::vector<int> next(kThreads, 0);
  for (const auto& r : read) {
    const int t = std::stoi(r.key.substr(1));
    EXPECT_EQ(next[t]++, r.version) << "each writer's records in its order";
  }
}

// flushSoon flushes on the log's own thread while the writer goes on, and
// wait() then returns once that flush covered the record; the destructor
// ends the thread.
TEST(WriteLog, AFlushAskedForSoonRunsWhileTheWriterGoesOn) {
  nimbret_test::TempDir dir;
  std::atomic<bool> began{false}, release{false};
  WriteLog log(dir.path() + "/log", [&](int fd) {
    began = true;
    nimbret_test::wait_until([&] { return release.load(); }, std::chrono::seconds(10));
    return fdatasync(fd);
  });
  std::uint64_t number = 0;
  ASSERT_TRUE(log.write(LogRecord{LogRecord::kWrite, "k", "v", 1}, &number).ok());
  log.flushSoon();
  EXPECT_TRUE(nimbret_test::wait_until([&] { return began.load(); }, std::chrono::seconds(5)))
      << "no flush began without a waiting writer";
  release = true;
  EXPECT_TRUE(log.wait(number).ok());
  EXPECT_EQ(1u, log.flushes());
}

TEST(WriteLog, AFailedFlushFailsThatAppendAndEveryLaterOne) {
  nimbret_test::TempDir dir;
  const std::string path = dir.path() + "/log";
  bool fail = false;
  WriteLog log(path, [&](int fd) {
    if (!fail) return fdatasync(fd);
    errno = EIO;
    return -1;
  });
  const LogRecord r{LogRecord::kWrite, "k", "v", 1};
  ASSERT_TRUE(log.append(r).ok());
  fail = true;
  const Status failed = log.append(r);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(std::string::npos, failed.message().find("cannot flush")) << failed.message();
  fail = false;  // the disk seems well again: what it dropped is unknown
  EXPECT_FALSE(log.append(r).ok());

  WriteLog nowhere(dir.path() + "/missing/log");
  EXPECT_FALSE(nowhere.opened().ok());
  EXPECT_FALSE(nowhere.append(r).ok());
}

}  // namespace

namespace {

// A record the disk has no room for fails alone: it is cut off again, and
// the records before and after it read back once there is room.
TEST(WriteLog, ARecordWithoutRoomFailsAloneAndTheLogGoesOn) {
  nimbret_test::TempDir dir;
  const std::string path = dir.path() + "/log";
  WriteLog log(path);
  const LogRecord first{LogRecord::kWrite, "first", "v", 1};
  const LogRecord big{LogRecord::kWrite, "big", std::string(4000, 'b'), 2};
  const LogRecord after{LogRecord::kWrite, "after", "w", 3};
  ASSERT_TRUE(log.append(first).ok());
  // A file size limit stands in for a full disk: the write stops part way.
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(log.bytes() + 100);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const Status full = log.append(big);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(Status::kDiskFull, full.code()) << full.message();
  EXPECT_EQ("no space left on the data disk", full.message());
  ASSERT_TRUE(log.append(after).ok());
  EXPECT_EQ((std::vector<LogRecord>{first, after}), WriteLog::readAll(path));
}

}  // namespace
