/*
 * Runs a program as a child with pipes on its standard input, output and error, feeds it the
 * input, and gathers both outputs until they close or the limit passes. It then reaps the child
 * and records its exit code or signal. Small file helpers and a temporary directory that removes
 * itself sit beside it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace nimbret_test {

RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& input, std::chrono::milliseconds limit) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // dup2 gives descriptors 0, 1 and 2 without close-on-exec, so they survive execv while the
  // original pipe ends close. Exit 126 marks a failed chdir and 127 a failed execv; execv does not
  // search PATH, so argv[0] must be a path.
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed the input, then close it so the child sees its end.
  signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a child that already exited fails with an error instead of
  // ending the test process, and that error stops the feeding.
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // A poll that times out sets no revents; the next pass then finds no time left and kills the
    // child.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // read gives 0 at end of file or -1 on error; either one ends that stream, and the
        // negative fd makes poll skip its slot from then on.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (!result.timed_out) {
    // Output closed; give the child a bounded time to exit.
    for (int i = 0; i < 200; ++i) {
      // 200 tries 10 ms apart give the child about two seconds to exit after its outputs closed.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // A child ended by SIGKILL (9) reports 137.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
      }
      usleep(10000);
    }
    result.timed_out = true;
    kill(pid, SIGKILL);
  }
  waitpid(pid, &status, 0);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbret-XXXXXX").string();
  // mkdtemp replaces the six X characters in place inside the string's own buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
  // st_mode 0100644 gives 0644.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void TempDir::write(const std::string& name, const std::string& text) const {
  const std::filesystem::path file = path_ + "/" + name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

}  // namespace nimbret_test
