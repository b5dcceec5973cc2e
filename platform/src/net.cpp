// The listeners of a loopback port (see net.hpp).
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {
namespace fs = std::filesystem;

namespace {

// One line of a table, as the kernel writes it:
//
//   sl  local_address                         rem_address   st ...  uid  timeout inode
//   0: 0100007F:1ED0                          00000000:0000 0A ...    0        0 12345
//
// FIELD          MEANING
// local_address  the address as 8 (IPv4) or 32 (IPv6) hex digits, then ":"
//                and the port as 4 hex digits
// st             the state in hex; 0A is LISTEN
// uid            the user that created the socket, in decimal
//
// Each group of 8 address digits is one 32-bit word of the address as it
// lies in memory, printed as a number of this machine's byte order; copying
// the number back into memory gives the address bytes in network order.
constexpr unsigned kListen = 0x0A;
constexpr std::size_t kUidField = 7;

struct Entry {
  std::array<unsigned char, 16> address{};
  std::size_t address_size = 0;  // 4 or 16
  std::uint16_t port = 0;
  unsigned state = 0;
  uid_t uid = 0;
};

template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || last != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<Entry> parse_entry(std::string_view line) {
  std::array<std::string_view, kUidField + 1> fields;
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < fields.size()) {
    at = line.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = line.find_first_of(" \t\n", at);
    if (end == std::string_view::npos) end = line.size();
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  // The first field is the slot number ("0:"); the header line's is "sl".
  if (fields[0].empty() || fields[0].back() != ':') return std::nullopt;

  Entry entry;
  const std::string_view local = fields[1];
  const std::size_t colon = local.find(':');
  if (colon != 8 && colon != 32) return std::nullopt;
  for (std::size_t word = 0; word * 8 < colon; ++word) {
    auto value = number<std::uint32_t>(local.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(entry.address.data() + word * 4, &*value, 4);
  }
  entry.address_size = colon / 2;
  auto port = number<std::uint16_t>(local.substr(colon + 1), 16);
  auto state = number<unsigned>(fields[3], 16);
  auto uid = number<uid_t>(fields[kUidField], 10);
  if (!port || !state || !uid) return std::nullopt;
  entry.port = *port;
  entry.state = *state;
  entry.uid = *uid;
  return entry;
}

bool is_loopback_or_any_v4(const unsigned char* a) {
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char kAny[4] = {0, 0, 0, 0};
  return std::memcmp(a, kLoopback, 4) == 0 || std::memcmp(a, kAny, 4) == 0;
}

// Whether a listener on this address takes connections to 127.0.0.1.
bool serves_ipv4_loopback(const Entry& entry) {
  if (entry.address_size == 4) return is_loopback_or_any_v4(entry.address.data());
  static constexpr unsigned char kUnspecified[16] = {};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(entry.address.data(), kUnspecified, 16) == 0) return true;
  return std::memcmp(entry.address.data(), kMappedPrefix, 12) == 0 && is_loopback_or_any_v4(&entry.address[12]);
}

std::string address_text(const Entry& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = entry.address_size == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, entry.address.data(), text, sizeof text) == nullptr) return "?";
  return text;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The buffer that getline grows.
struct LineBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

common::Unexpected<common::Error> unreadable(const fs::path& table, int error) {
  return common::unexpected(common::Error{"Cannot read " + table.string() + ": " + std::strerror(error)});
}

// Adds the table's listeners of `port` that serve 127.0.0.1 to `out`.
common::Result<void> read_table(const fs::path& table, std::uint16_t port, bool may_be_missing,
                                std::vector<TcpListener>& out) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(table.c_str(), "re"));
  if (!file) {
    if (may_be_missing && errno == ENOENT) return common::ok();
    return unreadable(table, errno);
  }
  LineBuffer line;
  for (;;) {
    errno = 0;
    const ssize_t length = ::getline(&line.data, &line.capacity, file.get());
    if (length < 0) break;
    auto entry = parse_entry(std::string_view(line.data, static_cast<std::size_t>(length)));
    if (entry && entry->state == kListen && entry->port == port && serves_ipv4_loopback(*entry))
      out.push_back(TcpListener{address_text(*entry), entry->uid});
  }
  const int error = errno;
  if (std::ferror(file.get())) return unreadable(table, error != 0 ? error : EIO);
  return common::ok();
}

}  // namespace

common::Result<std::vector<TcpListener>> loopback_listeners(std::uint16_t port, const SocketTables& tables) {
  std::vector<TcpListener> listeners;
  auto v4 = read_table(tables.tcp, port, false, listeners);
  if (!v4) return common::unexpected(std::move(v4).error());
  auto v6 = read_table(tables.tcp6, port, true, listeners);
  if (!v6) return common::unexpected(std::move(v6).error());
  return listeners;
}

}  // namespace platform
