// Who listens on the loopback: the TCP listeners that can take a connection
// to 127.0.0.1 on a port, and the users they belong to.
//
// Any local user may bind a free port, so an answer on a fixed port says
// nothing about who gave it; the kernel does. `/proc/net/tcp` and
// `/proc/net/tcp6` list every TCP socket of this network namespace with the
// user that created it (the `uid` column). The listeners (state LISTEN) that
// can serve 127.0.0.1:{port} are those bound to 127.0.0.1 or 0.0.0.0, and the
// IPv6 ones bound to `::` or to the mapped forms `::ffff:127.0.0.1` and
// `::ffff:0.0.0.0`. An IPv6 listener on `::` that is IPv6-only serves no IPv4
// connection, but the tables do not say which it is, so it is listed too: a
// caller that trusts the port only when every listener is trusted errs on
// the safe side.
//
// The tables are read as a stream, a line at a time, so a machine with many
// sockets costs time but not memory. The kernel builds them while they are
// read: a listener that comes or goes meanwhile may be missed.
//
// Thread-safety: may be called from any thread. It reads files: callers on
// an asynchronous runtime run it on its blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace platform {

struct TcpListener {
  // The bound address as text: "127.0.0.1", "0.0.0.0", "::",
  // "::ffff:127.0.0.1" or "::ffff:0.0.0.0".
  std::string address;
  uid_t uid = 0;
  bool operator==(const TcpListener&) const = default;
};

// The kernel's socket tables; tests give fixtures instead.
struct SocketTables {
  std::filesystem::path tcp = "/proc/net/tcp";
  // Missing on a kernel without IPv6: then there is no IPv6 listener.
  std::filesystem::path tcp6 = "/proc/net/tcp6";
};

// The listeners that can take a TCP connection to 127.0.0.1:`port`, IPv4
// first, each in table order. Fails when a table cannot be read; lines that
// are not socket entries are skipped.
common::Result<std::vector<TcpListener>> loopback_listeners(std::uint16_t port, const SocketTables& tables = {});

}  // namespace platform
