// The floor of the intake benchmark: the least an MLLP answerer can do for a
// sender that sends one message per connection. THREADS threads (8 by
// default) each accept on one shared listening socket on 127.0.0.1, read one
// frame, write an acknowledgement that echoes the frame's MSH-10 and close.
// Nothing is parsed beyond that and nothing is stored, so its CPU per message
// is the kernel's part of one connection and its rate the most one machine's
// loopback gives such senders.
//
//   minimal_answerer [PORT] [THREADS]
// PORT 0 (the default) lets the system choose; the port is printed on the
// first line of stdout once the socket listens. It runs until it is ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// MSH-10 of the frame's first segment, or "" when it has none.
std::string_view control_id(std::string_view text) {
  // The field separator is MSH-1, so the ninth separator after "MSH" starts
  // MSH-10.
  std::size_t at = text.find("MSH");
  if (at == std::string_view::npos) return {};
  at += 3;
  for (int field = 1; field < 10; ++field) {
    at = text.find('|', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  const std::size_t end = text.find_first_of("|\r", at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One connection: reads up to the frame's end (FS CR), answers, closes.
void answer(int fd) {
  char in[65536];
  std::size_t size = 0;
  std::string_view frame;
  while (size < sizeof in) {
    const ssize_t n = ::recv(fd, in + size, sizeof in - size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    const std::string_view seen(in, size);
    if (const auto end = seen.find("\x1c\r"); end != std::string_view::npos) {
      frame = seen.substr(0, end);
      break;
    }
  }
  if (!frame.empty()) {
    const std::string_view id = control_id(frame);
    char out[1024];
    const int length =
        std::snprintf(out, sizeof out,
                      "\x0bMSH|^~\\&|ANSWERER|BENCH|BENCH|FAC|20240301100000||ACK|%.*s|P|2.5\rMSA|AA|%.*s"
                      "\r\x1c\r",
                      static_cast<int>(id.size()), id.data(), static_cast<int>(id.size()), id.data());
    if (length > 0 && static_cast<std::size_t>(length) < sizeof out)
      write_all(fd, out, static_cast<std::size_t>(length));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  if (port < 0 || port > 65535 || threads < 1 || threads > 1024) {
    std::fprintf(stderr, "usage: minimal_answerer [PORT] [THREADS]\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "minimal_answerer: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([listener] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          answer(fd);
        } else if (errno != EINTR && errno != ECONNABORTED && errno != EMFILE && errno != ENFILE) {
          std::fprintf(stderr, "minimal_answerer: accept: %s\n", std::strerror(errno));
          return;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  return 1;
}
