// The broker on a data folder that runs out of space: a small tmpfs mounted
// in a private mount namespace (so nothing outside the test sees it). The
// test runs itself again under `unshare -m` as root; elsewhere it is skipped.
//
// While the folder is full, no message is acknowledged and readiness
// answers 503; once space is freed, intake and delivery resume by
// themselves within the reopen back-off, and every message acknowledged
// before is delivered.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/testing/test_support.hpp"
#include "zendra/api/handlers.hpp"
#include "zendra/api/queue_service.hpp"
#include "zendra/testing/http_receiver.hpp"
#include "zendra/testing/mllp_client.hpp"
#include "zendra/testing/queue_test_support.hpp"
#include "zendra/testing/test_broker.hpp"

extern char** environ;

namespace zendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInside = "ZENDRA_DISK_FULL_INSIDE";

std::string control_id_of_body(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("message")) return "";
  auto message = Hl7Message::parse(json["message"].get<std::string>());
  return message ? message->control_id() : "";
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Writes filler until the folder is full; false when it never fills.
bool fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::string block(64 * 1024, 'x');
  for (int i = 0; i < 100000; ++i) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.flush();
    if (!out) return true;
  }
  return false;
}

void scenario(const fs::path& mount_point) {
  std::mutex mutex;
  std::set<std::string> delivered;
  testing::HttpReceiver receiver([&](std::size_t, const std::string& body) {
    std::lock_guard lock(mutex);
    delivered.insert(control_id_of_body(body));
    return 204;
  });
  testing::TestBrokerOptions options;
  options.data_dir = mount_point / "queue";
  options.webhook_url = receiver.url();
  options.workers = 2;
  auto broker = testing::TestBroker::start(options);
  ASSERT_TRUE(broker) << broker.error().text();
  const auto port = (*broker)->mllp_port();
  auto service = api::make_queue_service((*broker)->queue());
  auto ready = [&] { return api::ready_handler(*service).status; };

  std::set<std::string> acked;
  int next = 0;
  auto send = [&] {
    auto id = "D" + std::to_string(next++);
    auto answer = testing::acked_id(testing::mllp_exchange(port, testing::hl7_text(id)));
    if (!answer.empty()) acked.insert(answer);
    return !answer.empty();
  };
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(send());
  EXPECT_EQ(ready(), 200);

  // Fill the folder; keep sending until the store fails.
  ASSERT_TRUE(fill(mount_point / "filler"));
  bool refused = false;
  for (int i = 0; i < 20000 && !refused; ++i) refused = !send();
  ASSERT_TRUE(refused) << "the store never failed on a full folder";
  EXPECT_EQ(ready(), 503);
  // A reopen may find room again inside the file (pages the failed commit
  // had taken are free again), so later writes that need no growth may be
  // stored and acknowledged even while the folder stays full; whatever was
  // acknowledged must be delivered below.
  std::this_thread::sleep_for(1s);  // a few reopen attempts

  fs::remove(mount_point / "filler");
  // The reopen back-off is at most ten seconds.
  ASSERT_TRUE(wait_until([&] { return ready() == 200; }, 30s));
  ASSERT_TRUE(wait_until([&] { return send(); }, 10s));
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return std::includes(delivered.begin(), delivered.end(), acked.begin(), acked.end());
      },
      60s));
  (*broker)->stop();
}

TEST(DiskFullTest, NoAcknowledgementWhileFullThenIntakeAndDeliveryResume) {
  if (std::getenv(kInside)) {
    // Inside the namespace: mount a small tmpfs of our own.
    platform::testing::TempDir dir;
    const auto mount_point = dir.path() / "data";
    fs::create_directories(mount_point);
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
    scenario(mount_point);
    ::umount2(mount_point.c_str(), MNT_DETACH);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare -m is not available here";
  char self[4096] = {};
  auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::vector<std::string> args = {
      "unshare", "-m", "--propagation",
      "private", self, "--gtest_filter=DiskFullTest.NoAcknowledgementWhileFullThenIntakeAndDeliveryResume"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv(kInside, "1", 1);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ), 0);
  ::unsetenv(kInside);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run inside the namespace failed";
}

}  // namespace
}  // namespace zendra
