// Entry point. SIGINT and SIGTERM are blocked in every thread and taken by
// one dedicated thread, so the leave procedure (which allocates, prints and
// talks to peers) never runs inside an asynchronous signal handler.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/App.h"
#include "nimbret/utils/Reports.h"
#include "nimbret/utils/utils.h"

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void* signal_thread(void*) {
  sigset_t set = termination_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) int_handler(sig);
  }
  return nullptr;
}

}  // namespace

void perform_app_shutdown() {
  if (!NIMBRET::DHT::App::exists()) {
    // No application yet: nothing to leave.
    std::fflush(nullptr);
    _exit(0);
  }
  NIMBRET::DHT::App::Instance()->perform_app_shutdown();
}

void int_handler(int key) {
  NIMBRET::UTILS::log_line(NIMBRET::UTILS::LogLevel::kInfo,
                           std::string("received ") + (key == SIGTERM ? "SIGTERM" : key == SIGINT ? "SIGINT" : "a signal") +
                               ": leaving the ring");
  std::puts("\nCtrl+C detected.");
  // The text ends in a line end of its own, and puts adds one more.
  std::puts("Performing application cleanup...\n");
  std::fflush(stdout);
  perform_app_shutdown();
}

void setup_handlers() {
  // Blocked before any other thread exists, so every thread inherits it.
  sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, signal_thread, nullptr) == 0) pthread_detach(thread);
}

int main(int argc, char** argv) {
  // Buffers of 256 KiB and more (a large value, a peer's long reply) get
  // pages of their own that go back to the system when freed. Without a
  // fixed threshold the allocator raises it after the first such buffer and
  // keeps the memory of later ones for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  setup_handlers();
  try {
    NIMBRET::DHT::App app(argc, argv);
  } catch (const NIMBRET::UTILS::Exception& e) {
    // A settings error ends start-up before any node exists.
    std::cerr << "nimbret-dht: settings.conf: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
