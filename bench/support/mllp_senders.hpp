// The two ways a benchmark's MLLP sender can talk to the broker:
// - NewConnection: one connection per message, reading until the broker
//   closes it (as `zendra::testing::mllp_exchange` does);
// - KeptOpen: the sender keeps its connection and sends its next message on
//   it as soon as the acknowledgement's frame has arrived, as most HL7
//   senders do. The intake answers one message per connection and then
//   closes it, so such a sender finds its connection gone and sends again
//   over a new one; `resends` counts those.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zendra/testing/mllp_client.hpp"

namespace zendra::bench {

enum class SenderStyle { NewConnection, KeptOpen };

inline const char* style_name(SenderStyle style) {
  return style == SenderStyle::NewConnection ? "new connection" : "kept open";
}

// The sender counts of a benchmark: a comma-separated list in `arg`, or
// `defaults` when there is none.
inline std::vector<int> sender_counts(const char* arg, std::vector<int> defaults) {
  if (arg == nullptr) return defaults;
  std::vector<int> counts;
  for (std::string list = arg; !list.empty();) {
    auto comma = list.find(',');
    counts.push_back(std::atoi(list.substr(0, comma).c_str()));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  return counts;
}

class MllpSender {
 public:
  MllpSender(std::uint16_t port, SenderStyle style) : port_(port), style_(style) {}
  MllpSender(const MllpSender&) = delete;
  MllpSender& operator=(const MllpSender&) = delete;
  ~MllpSender() { drop(); }

  // The MSA-2 of the "AA" answer to `text`, or "" when none came.
  std::string send(const std::string& text) {
    if (style_ == SenderStyle::NewConnection) return testing::acked_id(testing::mllp_exchange(port_, text));
    const std::string frame = "\x0b" + text + "\x1c\r";
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return "";
      if (attempt > 0) ++resends;
      std::string answer;
      if (write_all(frame) && read_frame(answer)) return testing::acked_id(answer);
      drop();
    }
    return "";
  }

  std::uint64_t resends = 0;

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    drop();
    return false;
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads up to the end of one frame (FS CR); false at the end of the
  // stream or an error before it.
  bool read_frame(std::string& answer) {
    char buffer[4096];
    for (;;) {
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.find("\x1c\r") != std::string::npos) return true;
    }
  }

  std::uint16_t port_;
  SenderStyle style_;
  int fd_ = -1;
};

}  // namespace zendra::bench
