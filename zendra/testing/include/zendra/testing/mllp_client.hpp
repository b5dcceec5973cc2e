// A minimal blocking MLLP sender for pipeline tests and benchmarks: one
// frame over a new connection to 127.0.0.1, then everything the peer sends
// until it closes, and the MSA-2 of an "AA" answer found in it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zendra::testing {

// The MSA-2 of an "AA" acknowledgement found in `text`, or "".
inline std::string acked_id(const std::string& text) {
  auto at = text.find("MSA|AA|");
  if (at == std::string::npos) return "";
  auto start = at + 7;
  auto end = text.find_first_of("|\r\n\x1c", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Sends `text` in one MLLP frame and returns what came back ("" when the
// connection failed).
inline std::string mllp_exchange(std::uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string frame = "\x0b" + text + "\x1c\r";
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace zendra::testing
