// A broker process for the crash test: the queue, the worker pool with one
// webhook, and the MLLP intake on 127.0.0.1. It writes its MLLP port to a
// file once it accepts connections and runs until SIGTERM or SIGINT.
//
//   zendra_pipeline_host DATA_DIR WEBHOOK_URL PORT_FILE
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "zendra/testing/test_broker.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR WEBHOOK_URL PORT_FILE\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zendra::testing::TestBrokerOptions options;
  options.data_dir = argv[1];
  options.webhook_url = argv[2];
  auto broker = zendra::testing::TestBroker::start(options);
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().text().c_str());
    return 1;
  }
  const std::filesystem::path port_file = argv[3];
  {
    std::ofstream out(port_file.string() + ".tmp");
    out << (*broker)->mllp_port() << "\n";
  }
  std::filesystem::rename(port_file.string() + ".tmp", port_file);

  int received = 0;
  sigwait(&signals, &received);
  (*broker)->stop();
  return 0;
}
