#include "single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <latch>
#include <thread>

#include "common/log.hpp"
#include "platform/testing/test_support.hpp"
#include "test_child.hpp"

namespace app::shell {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "org.zendra.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Both kinds of rendezvous: the abstract name and a socket file in a
// private folder (the TempDir, mode 0700).
struct Rendezvous {
  TempDir dir;
  InstanceAddress abstract{{}, unique_name()};
  InstanceAddress in_folder{dir.path(), "org.zendra.test"};
  std::vector<InstanceAddress*> both() { return {&abstract, &in_folder}; }
};

InstanceClaim claim_or_fail(const InstanceAddress& address, ClaimLimits limits = {}) {
  auto claim = claim_single_instance(address, {"zendra-desktop"}, "/", limits);
  if (!claim) throw std::runtime_error(address.describe() + ": " + claim.error().text());
  return std::move(*claim);
}

bool is_guard(const InstanceClaim& claim) { return std::holds_alternative<SingleInstanceGuard>(claim); }

// Polls the guard's socket the way the main loop does until `done` is ready.
template <typename T>
int serve_until(SingleInstanceGuard& guard, std::future<T>& done, int& calls) {
  int handled = 0;
  while (done.wait_for(0ms) != std::future_status::ready) {
    pollfd entry{guard.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 20) > 0) handled += guard.accept_pending([&] { ++calls; }).handled;
  }
  return handled;
}

// Accepts one connection on the guard's socket, as a running instance that
// is stuck or going away would: the connection is left unanswered.
int accept_one(SingleInstanceGuard& guard) {
  pollfd entry{guard.fd(), POLLIN, 0};
  if (::poll(&entry, 1, 10'000) <= 0) return -1;
  return ::accept4(guard.fd(), nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(SingleInstance, SocketNameCarriesIdentifierAndUser) {
  EXPECT_EQ(instance_socket_name("com.example.zendra", 1000), "com.example.zendra-1000");
}

TEST(SingleInstance, TheRuntimeFolderIsUsedOnlyWhenItIsPrivate) {
  TempDir root;
  std::filesystem::create_directory(root.path() / "open");
  std::filesystem::permissions(root.path() / "open", std::filesystem::perms(0755));
  std::string deep = (root.path() / std::string(100, 'd')).string();
  std::filesystem::create_directory(deep);
  std::filesystem::permissions(deep, std::filesystem::perms(0700));
  InstanceAddress abstract{{}, "com.example.zendra-" + std::to_string(::getuid())};
  struct Case {
    std::optional<std::string> runtime_dir;
    InstanceAddress want;
  };
  const Case cases[] = {
      {root.path().string(), {root.path(), "com.example.zendra"}},
      {std::nullopt, abstract},
      {"relative/run", abstract},
      {(root.path() / "open").string(), abstract},
      {(root.path() / "missing").string(), abstract},
      // The socket's path would not fit in a socket address.
      {deep, abstract},
  };
  for (const Case& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    InstanceAddress got = instance_address("com.example.zendra");
    EXPECT_EQ(got.folder, c.want.folder) << c.runtime_dir.value_or("(unset)");
    EXPECT_EQ(got.name, c.want.name) << c.runtime_dir.value_or("(unset)");
  }
}

TEST(SingleInstance, SecondLaunchHandsOverAndTheFirstIsCalled) {
  Rendezvous places;
  for (InstanceAddress* address : places.both()) {
    InstanceClaim first = claim_or_fail(*address);
    ASSERT_TRUE(is_guard(first)) << address->describe();
    auto& guard = std::get<SingleInstanceGuard>(first);
    for (int launch = 0; launch < 2; ++launch) {
      auto second = std::async(std::launch::async, [address] {
        return claim_single_instance(*address, {"zendra-desktop", "--ignored", "arg"}, "/tmp");
      });
      int calls = 0;
      EXPECT_EQ(serve_until(guard, second, calls), 1) << address->describe();
      EXPECT_EQ(calls, 1);
      auto claim = second.get();
      ASSERT_TRUE(claim) << claim.error().text();
      EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim)) << address->describe();
    }
  }
}

TEST(SingleInstance, TheRendezvousIsFreeAgainOnceTheFirstEnds) {
  Rendezvous places;
  for (InstanceAddress* address : places.both()) {
    { ASSERT_TRUE(is_guard(claim_or_fail(*address))); }
    EXPECT_TRUE(is_guard(claim_or_fail(*address))) << address->describe();
  }
  EXPECT_FALSE(std::filesystem::exists(places.dir.path() / "org.zendra.test.sock"));

  // A killed first instance leaves its socket file behind; no one listens
  // on it, and the next launch takes its place.
  std::filesystem::path stale = places.dir.path() / "org.zendra.test.sock";
  int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, stale.c_str());
  ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(left);
  ASSERT_TRUE(std::filesystem::exists(stale));
  InstanceClaim next = claim_or_fail(places.in_folder, {1s, 1s});
  EXPECT_TRUE(is_guard(next));
}

TEST(SingleInstance, OfLaunchesAtOnceOnlyOneBecomesTheFirst) {
  constexpr int kLaunches = 6;
  Rendezvous places;
  for (InstanceAddress* address : places.both()) {
    std::latch start(kLaunches);
    std::atomic<int> finished{0};
    auto launch = [&, address]() -> std::string {
      start.arrive_and_wait();
      auto claim = claim_single_instance(*address, {"zendra-desktop"}, "/");
      std::string outcome = !claim ? "error: " + claim.error().text() : is_guard(*claim) ? "first" : "handed over";
      ++finished;
      if (claim && is_guard(*claim)) {
        // The first one serves the others until they have all ended.
        auto& guard = std::get<SingleInstanceGuard>(*claim);
        while (finished.load() < kLaunches) {
          pollfd entry{guard.fd(), POLLIN, 0};
          if (::poll(&entry, 1, 20) > 0) guard.accept_pending([] {});
        }
      }
      return outcome;
    };
    std::vector<std::future<std::string>> launches;
    for (int i = 0; i < kLaunches; ++i) launches.push_back(std::async(std::launch::async, launch));
    std::vector<std::string> outcomes;
    for (auto& f : launches) outcomes.push_back(f.get());
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "first"), 1) << address->describe();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "handed over"), kLaunches - 1) << address->describe();
  }
}

TEST(SingleInstance, AHandOverThatIsNotAcknowledgedFails) {
  Rendezvous places;
  for (InstanceAddress* address : places.both()) {
    InstanceClaim first = claim_or_fail(*address);
    auto& guard = std::get<SingleInstanceGuard>(first);

    // A running instance that does not answer.
    std::vector<int> held;
    auto silent = std::async(std::launch::async, [address] {
      return claim_single_instance(*address, {"x"}, "/", {200ms, 1s});
    });
    held.push_back(accept_one(guard));
    auto unanswered = silent.get();
    ASSERT_FALSE(unanswered) << address->describe();
    EXPECT_EQ(unanswered.error().text(),
              "the running instance at " + address->describe() + " did not acknowledge the hand-over within 200 ms");

    // One that ends every hand-over without answering, and stays: the launch
    // tries again until its limit.
    auto closed = std::async(std::launch::async, [address] {
      return claim_single_instance(*address, {"x"}, "/", {1s, 300ms});
    });
    int refused = 0;
    while (closed.wait_for(0ms) != std::future_status::ready) {
      pollfd entry{guard.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      int peer = ::accept4(guard.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        ::close(peer);
        ++refused;
      }
    }
    auto ended = closed.get();
    ASSERT_FALSE(ended) << address->describe();
    EXPECT_EQ(ended.error().text(), "the running instance at " + address->describe() +
                                        " did not take the hand-over within 300 ms: it ended the hand-over without "
                                        "acknowledging it");
    EXPECT_GT(refused, 1) << "the launch tried again";
    for (int fd : held) ::close(fd);
  }
}

TEST(SingleInstance, ALaunchReplacesAFirstInstanceThatGoesAway) {
  Rendezvous places;
  for (InstanceAddress* address : places.both()) {
    std::optional<InstanceClaim> first(claim_or_fail(*address));
    auto launch = std::async(std::launch::async, [address] {
      return claim_single_instance(*address, {"x"}, "/", {5s, 5s});
    });
    // The first instance takes the connection and dies before it answers:
    // its listener, its lock and the connection all close.
    int peer = accept_one(std::get<SingleInstanceGuard>(*first));
    first.reset();
    ::close(peer);
    auto claim = launch.get();
    ASSERT_TRUE(claim) << claim.error().text();
    EXPECT_TRUE(is_guard(*claim)) << address->describe();
  }
}

// A first instance out of descriptors: accept4 fails with EMFILE and the
// launch stays queued. The guard must tell that from "nothing waits" (the
// main loop then pauses its watch instead of calling again at once), log it
// once however often it is asked, and take the launch once a descriptor is
// free. The limit is lowered in a forked child; this process is the launch.
TEST(SingleInstance, AFirstInstanceOutOfDescriptorsSaysSoAndAcceptsLater) {
  InstanceAddress address{{}, unique_name()};
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  auto outcome = testing::run_in_child(
      [&] {
        ::close(ready[0]);
        common::log::CaptureSink log;
        InstanceClaim first = claim_or_fail(address);
        auto& guard = std::get<SingleInstanceGuard>(first);
        if (::write(ready[1], "r", 1) != 1) ::_exit(2);
        ::close(ready[1]);
        pollfd entry{guard.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 10'000) != 1) ::_exit(3);
        // Every number below the lowest free one is taken; with that one
        // taken too and the limit just above it, no descriptor is left.
        int spare = ::dup(STDIN_FILENO);
        rlimit limit{};
        if (spare < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
        limit.rlim_cur = static_cast<rlim_t>(spare) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(5);
        int calls = 0;
        auto first_try = guard.accept_pending([&] { ++calls; });
        auto second_try = guard.accept_pending([&] { ++calls; });
        ::close(spare);
        auto freed = guard.accept_pending([&] { ++calls; });
        std::printf("short %d/%d, %d/%d; freed %d/%d; calls %d; logged %zu\n", first_try.handled,
                    first_try.could_not_accept, second_try.handled, second_try.could_not_accept, freed.handled,
                    freed.could_not_accept, calls,
                    log.find("Cannot accept a second launch now; trying again shortly").size());
        std::fflush(stdout);
        ::_exit(0);
      },
      [&](pid_t) {
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        auto claim = claim_single_instance(address, {"zendra-desktop"}, "/", {5s, 5s});
        ASSERT_TRUE(claim) << claim.error().text();
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
      });
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  const std::string emfile = std::to_string(EMFILE);
  EXPECT_NE(outcome.output.find("short 0/" + emfile + ", 0/" + emfile + "; freed 1/0; calls 1; logged 1\n"),
            std::string::npos)
      << outcome.output;
}

// Another local user, as root: a child that drops to nobody (65534).
class SingleInstanceOtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }

  // In the child, as nobody: listens on `address` (a socket file when
  // `path` is set, else the abstract name), says "ready" on `ready`, and
  // prints how many bytes its connections brought before the parent closes
  // `done`.
  static void listen_as_nobody(const sockaddr_un& address, socklen_t length, int ready, int done) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(listener, 8) != 0)
      ::_exit(3);
    if (::write(ready, "r", 1) != 1) ::_exit(4);
    std::size_t received = 0;
    for (;;) {
      pollfd entries[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(entries, 2, 10'000) <= 0 || entries[1].revents) break;
      int peer = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      pollfd readable{peer, POLLIN, 0};
      while (::poll(&readable, 1, 200) > 0) {
        ssize_t got = ::recv(peer, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        received += static_cast<std::size_t>(got);
      }
      ::close(peer);
    }
    std::printf("received %zu\n", received);
    std::fflush(stdout);
    ::_exit(0);
  }

  // Runs `launch` while a listener of nobody's is at `address`; returns what
  // the listener printed.
  static std::string beside_nobody(const sockaddr_un& address, socklen_t length, const std::function<void()>& launch) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) std::abort();
    auto outcome = testing::run_in_child(
        [&] {
          ::close(ready[0]);
          ::close(done[1]);
          listen_as_nobody(address, length, ready[1], done[0]);
        },
        [&](pid_t) {
          ::close(ready[1]);
          ::close(done[0]);
          char byte = 0;
          if (::read(ready[0], &byte, 1) == 1) launch();
          ::close(done[1]);
          ::close(ready[0]);
        });
    EXPECT_EQ(outcome.code, 0) << outcome.output;
    return outcome.output;
  }
};

TEST_F(SingleInstanceOtherUser, ALaunchSendsNothingToAnotherUsersListenerOnTheAbstractName) {
  InstanceAddress address{{}, unique_name()};
  sockaddr_un raw{};
  raw.sun_family = AF_UNIX;
  std::memcpy(raw.sun_path + 1, address.name.data(), address.name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.name.size());
  std::string heard = beside_nobody(raw, length, [&] {
    auto claim = claim_single_instance(address, {"zendra-desktop", "secret"}, "/home/user", {1s, 1s});
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().text(),
              address.describe() + " is held by a process of user 65534; nothing was handed over to it");
  });
  EXPECT_EQ(heard, "received 0\n");
}

TEST_F(SingleInstanceOtherUser, ARuntimeFolderThatIsNotOursPrivatelyIsNotUsed) {
  TempDir root;
  // Nobody's own folder, and a folder of ours that anyone may write in.
  std::filesystem::path theirs = root.path() / "theirs", open = root.path() / "open";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms(0777));
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  std::string identifier = unique_name();
  for (const auto& folder : {theirs, open}) {
    std::filesystem::path planted = folder / (identifier + ".sock");
    sockaddr_un raw{};
    raw.sun_family = AF_UNIX;
    std::strcpy(raw.sun_path, planted.c_str());
    std::string heard = beside_nobody(raw, sizeof(raw), [&] {
      ScopedEnv env("XDG_RUNTIME_DIR", folder.string());
      InstanceAddress address = instance_address(identifier);
      EXPECT_TRUE(address.folder.empty()) << folder;
      InstanceClaim claim = claim_or_fail(address, {1s, 1s});
      EXPECT_TRUE(is_guard(claim)) << folder;
    });
    EXPECT_EQ(heard, "received 0\n") << folder;
  }
}

TEST_F(SingleInstanceOtherUser, TheFirstInstanceIgnoresAnotherUsersLaunch) {
  InstanceAddress address{{}, unique_name()};
  InstanceClaim first = claim_or_fail(address);
  auto& guard = std::get<SingleInstanceGuard>(first);
  int calls = 0;
  std::atomic<bool> child_done{false};
  auto outcome = testing::run_in_child(
      [address] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // Our own claim refuses to send to root's listener...
        auto claim = claim_single_instance(address, {"x"}, "/", {1s, 1s});
        if (claim || claim.error().text().find("held by a process of user 0") == std::string::npos) ::_exit(3);
        // ...and a raw client that sends anyway gets no acknowledgement. The
        // first instance may close the connection before the bytes go out:
        // the send then fails, which is no acknowledgement either.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un raw{};
        raw.sun_family = AF_UNIX;
        std::memcpy(raw.sun_path + 1, address.name.data(), address.name.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.name.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&raw), length) != 0) ::_exit(4);
        if (::send(fd, "{}", 2, MSG_NOSIGNAL) != 2 && errno != EPIPE && errno != ECONNRESET) ::_exit(5);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 6 : 0);
      },
      [&](pid_t pid) {
        // Serve until the child has ended.
        std::thread waiter([&] {
          siginfo_t info{};
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
          child_done = true;
        });
        while (!child_done) {
          pollfd entry{guard.fd(), POLLIN, 0};
          if (::poll(&entry, 1, 20) > 0) guard.accept_pending([&] { ++calls; });
        }
        waiter.join();
      });
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace app::shell
