#include "single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_child.hpp"

namespace app::shell {
namespace {

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "org.zendra.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Polls the guard's socket the way the main loop does until `done` is ready.
template <typename T>
int serve_until(SingleInstanceGuard& guard, std::future<T>& done, int& calls) {
  int handled = 0;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    pollfd entry{guard.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 20) > 0) handled += guard.accept_pending([&] { ++calls; });
  }
  return handled;
}

TEST(SingleInstance, SocketNameCarriesIdentifierAndUser) {
  EXPECT_EQ(instance_socket_name("com.example.zendra", 1000), "com.example.zendra-1000");
}

TEST(SingleInstance, SecondLaunchHandsOverAndTheFirstIsCalled) {
  std::string name = unique_name();
  auto first = claim_single_instance(name, {"zendra-desktop"}, "/");
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<SingleInstanceGuard>(*first));
  auto& guard = std::get<SingleInstanceGuard>(*first);

  for (int launch = 0; launch < 2; ++launch) {
    auto second = std::async(std::launch::async, [name] {
      return claim_single_instance(name, {"zendra-desktop", "--ignored", "arg"}, "/tmp");
    });
    int calls = 0;
    EXPECT_EQ(serve_until(guard, second, calls), 1);
    EXPECT_EQ(calls, 1);
    auto claim = second.get();
    ASSERT_TRUE(claim);
    ASSERT_TRUE(std::holds_alternative<HandedOver>(*claim));
    EXPECT_TRUE(std::get<HandedOver>(*claim).acknowledged);
  }
}

TEST(SingleInstance, NameIsFreeAgainOnceTheFirstEnds) {
  std::string name = unique_name();
  {
    auto first = claim_single_instance(name, {}, "/");
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<SingleInstanceGuard>(*first));
  }
  auto next = claim_single_instance(name, {}, "/");
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard>(*next));
}

TEST(SingleInstance, PeersOfAnotherUserAreIgnored) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string name = unique_name();
  auto first = claim_single_instance(name, {}, "/");
  ASSERT_TRUE(first);
  auto& guard = std::get<SingleInstanceGuard>(*first);
  int calls = 0;
  auto outcome = testing::run_in_child(
      [name] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // Another user's launch finds the name taken and connects; it must
        // get no acknowledgement and raise nothing.
        auto claim = claim_single_instance(name, {"x"}, "/", std::chrono::milliseconds(2000));
        if (!claim || !std::holds_alternative<HandedOver>(*claim)) ::_exit(3);
        ::_exit(std::get<HandedOver>(*claim).acknowledged ? 4 : 0);
      },
      [&](pid_t) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
          pollfd entry{guard.fd(), POLLIN, 0};
          if (::poll(&entry, 1, 20) > 0) guard.accept_pending([&] { ++calls; });
        }
      });
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace app::shell
