// A stand-in for a peer on 127.0.0.1 that speaks only the original
// protocol: it answers the paths it is given with bare texts, every other
// path with a 404 status line (as a server without that endpoint does), and
// records every request target it received, in order.
#ifndef NIMBRET_TESTS_SUPPORT_FAKE_PEER_H
#define NIMBRET_TESTS_SUPPORT_FAKE_PEER_H

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbret_test {

class FakePeer {
 public:
  // The reply to one request, given its whole request target.
  using Reply = std::function<std::string(const std::string& target)>;

  explicit FakePeer(int port);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Answers requests for `path` (the target before any "?").
  void answer(const std::string& path, Reply reply);
  std::vector<std::string> targets() const;

 private:
  void serve();

  int listenFd_ = -1;
  int stopFd_ = -1;
  mutable std::mutex mu_;  // guards replies_ and targets_
  std::map<std::string, Reply> replies_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace nimbret_test

#endif  // NIMBRET_TESTS_SUPPORT_FAKE_PEER_H
