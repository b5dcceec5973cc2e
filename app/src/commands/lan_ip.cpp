// The machine's address on the local network.
//
// The default interface is the one of the kernel's default IPv4 route (the
// route with destination and mask 0.0.0.0 that is up; the lowest metric wins
// when there are several). Its first IPv4 address, as `getifaddrs` lists
// them, is the answer. Without such a route or address, a UDP socket
// connected to a public address (which sends nothing) shows the source
// address the system would use; when that fails too, the answer is null.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "app/commands/commands.hpp"

namespace app {

using nlohmann::json;

namespace {

constexpr unsigned kRouteUp = 0x1;  // RTF_UP

std::optional<std::string> default_route_interface(const std::filesystem::path& table) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the header
  std::optional<std::string> best;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    try {
      if (std::stoul(destination, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0) continue;
      if ((std::stoul(flags, nullptr, 16) & kRouteUp) == 0) continue;
      unsigned long value = std::stoul(metric, nullptr, 10);
      if (!best || value < best_metric) {
        best = iface;
        best_metric = value;
      }
    } catch (const std::exception&) {
      continue;  // a line that is not a route
    }
  }
  return best;
}

std::optional<std::string> first_ipv4_of(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (entry->ifa_name == nullptr || iface != entry->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

std::optional<std::string> outgoing_source_address(const LanIpSettings& settings) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(settings.probe_port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      inet_pton(AF_INET, settings.probe_address.c_str(), &target.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
      found = text;
  }
  ::close(fd);
  return found;
}

}  // namespace

json get_lan_ip(const LanIpSettings& settings) {
  if (auto iface = default_route_interface(settings.route_table)) {
    if (auto address = first_ipv4_of(*iface)) return *address;
  }
  if (auto address = outgoing_source_address(settings)) return *address;
  return nullptr;
}

}  // namespace app
