// Runs the real executable (or any program) as a child process for tests:
// with its own working directory, optional standard input, and a bounded
// wait after which the child is killed by its PID.
#ifndef NIMBRET_TESTS_SUPPORT_PROCESS_H
#define NIMBRET_TESTS_SUPPORT_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace nimbret_test {

struct RunResult {
  int status = -1;        // exit status, or 128 + signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments in `cwd`, feeding `input` on its
// standard input, and waits at most `limit`.
RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& input = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
// The permission bits of a path, not following a link (0 when it is absent).
unsigned mode_of(const std::string& path);

// A fresh empty directory below the system's temporary directory; removed
// with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to the file `name` below the directory (making the
  // directories on its way).
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace nimbret_test

#endif  // NIMBRET_TESTS_SUPPORT_PROCESS_H
