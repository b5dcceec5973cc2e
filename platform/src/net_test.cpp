#include "platform/net.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <iostream>

#include "platform/testing/foreign_listener.hpp"
#include "platform/testing/test_support.hpp"

namespace platform {
namespace {
namespace fs = std::filesystem;
using testing::ForeignListener;
using testing::TempDir;
using Listeners = std::vector<TcpListener>;

// The stream closes when the function returns, so the text is complete before the lookup opens the
// table by path.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Lines as a little-endian kernel writes them; 7888 is 1ED0.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1ED0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100 0 0 10 0\n"
    "   1: 00000000:1ED0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 102 1 0 100 0 0 10 0\n"
    // 127.0.0.2 serves no connection to 127.0.0.1.
    "   2: 0200007F:1ED0 00000000:0000 0A 00000000:00000000 00:00000000 00000000    77        0 103 1 0 100 0 0 10 0\n"
    // A connection (01), not a listener, and a listener of another port.
    "   3: 0100007F:1ED0 0100007F:9C40 01 00000000:00000000 00:00000000 00000000    78        0 104 1 0 20 4 30 10 -1\n"
    "   4: 0100007F:1ED1 00000000:0000 0A 00000000:00000000 00:00000000 00000000    79        0 105 1 0 100 0 0 10 0\n"
    "   5: nonsense\n"
    "   6: 0100007F:1ED0 00000000:0000 0A 00000000:00000000 00:00000000 00000000   not-a-uid\n";
// An address is four 32-bit words, each printed as a little-endian number. FFFF0000 lies in memory
// as 00 00 FF FF, the end of the mapped prefix, and 0100007F as 7F 00 00 01, so row 1 is
// ::ffff:127.0.0.1.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1ED0 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 65534        0 201 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1ED0 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    42        0 202 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF000000000000:1ED0 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    43        0 203 1 0 100 0 0 10 0\n"
    // ::1 and ::ffff:10.0.0.1 serve no connection to 127.0.0.1.
    "   3: 00000000000000000000000001000000:1ED0 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    44        0 204 1 0 100 0 0 10 0\n"
    "   4: 0000000000000000FFFF00000100000A:1ED0 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    45        0 205 1 0 100 0 0 10 0\n";

TEST(LoopbackListeners, ReadsTheListenersThatServeTheLoopbackFromTheTables) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the fixtures are little-endian";
  TempDir dir;
  SocketTables tables{dir.path() / "tcp", dir.path() / "tcp6"};
  write_file(tables.tcp, kTcp);
  write_file(tables.tcp6, kTcp6);
  auto found = loopback_listeners(7888, tables);
  ASSERT_TRUE(found) << found.error().text();
  // Of the tcp rows only 0 and 1 remain: row 2 fails on its address, 3 on its state, 4 on its
  // port, 5 has too few fields and 6 has no numeric uid. A row that cannot be parsed is passed
  // over and does not fail the lookup.
  EXPECT_EQ(*found,
            (Listeners{
                {"127.0.0.1", 1000}, {"0.0.0.0", 0}, {"::", 65534}, {"::ffff:127.0.0.1", 42}, {"::ffff:0.0.0.0", 43}}));

  auto other_port = loopback_listeners(7889, tables);
  ASSERT_TRUE(other_port);
  // Port 7889 is 1ED1, which stands only in row 4 of the tcp table.
  EXPECT_EQ(*other_port, (Listeners{{"127.0.0.1", 79}}));

  // A kernel without IPv6 has no tcp6 table; without the tcp table nothing
  // can be told.
  fs::remove(tables.tcp6);
  auto v4_only = loopback_listeners(7888, tables);
  ASSERT_TRUE(v4_only) << v4_only.error().text();
  // These are the two matches from the tcp table; the missing tcp6 table adds none and is no
  // error.
  EXPECT_EQ(v4_only->size(), 2u);
  fs::remove(tables.tcp);
  auto none = loopback_listeners(7888, tables);
  ASSERT_FALSE(none);
  // Both tables are gone by now. The tcp table is read first and its failure ends the lookup, so
  // the message names that path.
  EXPECT_EQ(none.error().text(), "Cannot read " + tables.tcp.string() + ": No such file or directory");
}

// The kernel's own tables, with listeners of this user and, as root, of
// user 65534 on each address that can serve 127.0.0.1 and on one that
// cannot.
TEST(LoopbackListeners, NamesTheOwnersOfRealListeners) {
  // Only root can open a socket as another user. Otherwise the listeners belong to the current
  // user, and the test still checks addresses and uid.
  const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();
  const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
  struct Case {
    const char* address;
    const char* shown;  // null: not a listener of 127.0.0.1
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"::", "::"}, {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::1", nullptr},           {"127.0.0.2", nullptr},
  };
  for (const auto& c : cases) {
    // Port 0 lets the kernel pick a free port, which port() then gives. The listener must outlive
    // the lookup, as its row leaves the table once it closes.
    ForeignListener listener(c.address, 0, other, reply);
    // A colon marks an IPv6 address, which a machine without IPv6 cannot bind, so such a case is
    // skipped. An IPv4 failure goes on to the assertion below and fails the test.
    if (!listener.error().empty() && std::string(c.address).find(':') != std::string::npos) {
      std::cout << c.address << ": skipped (" << listener.error() << ")\n";
      continue;
    }
    ASSERT_EQ(listener.error(), "") << c.address;
    auto found = loopback_listeners(listener.port());
    ASSERT_TRUE(found) << found.error().text();
    if (c.shown)
      EXPECT_EQ(*found, (Listeners{{c.shown, other}})) << c.address;
    else
      EXPECT_EQ(*found, Listeners{}) << c.address;
  }
  // As root the loop used uid 65534 throughout, so this adds a listener owned by the user running
  // the test.
  ForeignListener own("127.0.0.1", 0, ::geteuid(), reply);
  ASSERT_EQ(own.error(), "");
  auto found = loopback_listeners(own.port());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (Listeners{{"127.0.0.1", ::geteuid()}}));
}

}  // namespace
}  // namespace platform
