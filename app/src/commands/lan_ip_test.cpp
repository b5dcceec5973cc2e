// get_lan_ip: the default route's interface from a routing table, the
// lowest metric among several, routes that are down or not default skipped,
// the source-address fallback, and null in a network namespace without
// routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/commands/commands.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The parser drops the first line unread, so without this header the first route of each case
// would be lost.
constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one row in the column order the parser reads. Destination, flags and mask are hexadecimal
// and the metric is decimal; the gateway is read but never evaluated, and the columns after the
// mask are ignored.
std::string route(const std::string& iface, const char* destination, const char* flags, int metric, const char* mask) {
  return iface + "\t" + destination + "\t0100000A\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" + mask +
         "\t0\t0\t0\n";
}

// An interface other than loopback with an IPv4 address, and that address.
std::optional<std::pair<std::string, std::string>> other_interface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  for (ifaddrs* e = list; e && !found; e = e->ifa_next) {
    // Takes the first IPv4 entry in list order, as the code under test does for a given interface,
    // so both settle on the same address when an interface has several.
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET || std::string(e->ifa_name) == "lo") continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text);
    found.emplace(e->ifa_name, text);
  }
  freeifaddrs(list);
  return found;
}

TEST(LanIp, TheDefaultRoutesInterfaceAnswersAndElseTheSourceAddress) {
  platform::testing::TempDir dir;
  const fs::path table = dir.path() / "route";
  auto other = other_interface();
  struct Case {
    std::string name;
    std::string routes;
    json want;
  };
  // The fallback aims at a loopback address, so its answer is known.
  const json fallback = "127.0.0.1";
  // Each garbage row has fewer than the eight fields the parser needs, so it is dropped before any
  // number is converted.
  std::vector<Case> cases = {
      {"only a default route on lo", route("lo", "00000000", "0003", 0, "00000000"), "127.0.0.1"},
      {"no table rows", "", fallback},
      {"a default route on an interface that does not exist", route("nonesuch0", "00000000", "0003", 0, "00000000"),
       fallback},
      {"garbage rows", "lo\tzz\n\n \t \nlo 00000000\n", fallback},
  };
  // These cases need a second interface to tell the routes apart; a machine with only loopback
  // runs just the four above.
  if (other) {
    const auto& [iface, address] = *other;
    // The row for lo is taken first with metric 20, then replaced because 10 is lower. The next
    // case reverses the winner with 20 and then 5, so neither interface wins by its name.
    cases.push_back({"the lowest metric wins",
                     route("lo", "00000000", "0003", 20, "00000000") + route(iface, "00000000", "0003", 10, "00000000"),
                     address});
    cases.push_back({"the lowest metric wins, listed last",
                     route(iface, "00000000", "0003", 20, "00000000") + route("lo", "00000000", "0003", 5, "00000000"),
                     "127.0.0.1"});
    // Flags 0002 lack the up bit 0x1, so lo is dropped although its metric 0 would beat 50.
    cases.push_back({"a route that is down is skipped",
                     route("lo", "00000000", "0002", 0, "00000000") + route(iface, "00000000", "0003", 50, "00000000"),
                     address});
    // The lo row is up and has the lowest metric, so only its non-zero destination and mask rule
    // it out.
    cases.push_back({"routes that are not default are skipped",
                     route("lo", "0000000A", "0001", 0, "000000FF") + route(iface, "00000000", "0003", 9, "00000000"),
                     address});
  }
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the rows are on disk before the
    // table is read.
    std::ofstream(table, std::ios::trunc) << kHeader << c.routes;
    LanIpSettings settings;
    settings.route_table = table;
    settings.probe_address = "127.0.0.2";
    EXPECT_EQ(get_lan_ip(settings), c.want) << c.name;
  }
  LanIpSettings missing;
  missing.route_table = dir.path() / "absent";
  missing.probe_address = "127.0.0.2";
  EXPECT_EQ(get_lan_ip(missing), fallback);
}

TEST(LanIp, TheRealTableAnswersAnAddressOfAnInterface) {
  auto answer = get_lan_ip();
  if (answer.is_null()) GTEST_SKIP() << "this machine has no IPv4 route";
  ASSERT_TRUE(answer.is_string());
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, answer.get<std::string>().c_str(), &parsed), 1) << answer;
}

// Run only by the test below, inside a namespace with no routes.
TEST(LanIp, DISABLED_InsideANamespaceWithoutRoutes) {
  // The variable keeps the case from running on a normal network when someone enables disabled
  // tests by hand.
  if (!std::getenv("ZENDRA_LAN_IP_IN_NETNS")) GTEST_SKIP() << "runs only inside `unshare -n`";
  EXPECT_EQ(get_lan_ip(), json(nullptr));
}

TEST(LanIp, IsNullInANetworkNamespaceWithoutRoutes) {
  // A trial run: -n creates the network namespace and -r maps the user to root inside it, which
  // lets an unprivileged user try. A non-zero status skips the test.
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace here";
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // Starts this same test binary again inside the namespace. The filter repeats the disabled
  // test's name, so the two must be renamed together.
  std::string command = "ZENDRA_LAN_IP_IN_NETNS=1 unshare -rn '" + std::string(self) +
                        "' --gtest_filter=LanIp.DISABLED_InsideANamespaceWithoutRoutes --gtest_also_run_disabled_tests "
                        ">/dev/null 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "get_lan_ip answered something inside the namespace";
  // The child must really have run the case (and not skipped it).
  std::string check = "ZENDRA_LAN_IP_IN_NETNS=1 unshare -rn '" + std::string(self) +
                      "' --gtest_filter=LanIp.DISABLED_InsideANamespaceWithoutRoutes --gtest_also_run_disabled_tests "
                      "2>&1 | grep -q '\\[       OK \\]'";
  // A skipped case, or a filter that matches nothing, also exits with 0, so the status above is
  // not enough. The pipeline returns grep's status, which is 0 only if the OK line was printed.
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace app
