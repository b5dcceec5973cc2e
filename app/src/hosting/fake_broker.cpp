// A stand-in for the broker executable in the hosting tests: it answers
// every HTTP request on 127.0.0.1:<port> with the broker's health JSON until
// it is ended. With no usable port argument it exits at once, like a broker
// that fails to start. A second argument "ignore-term" makes it ignore
// SIGTERM, so only SIGKILL ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) return 2;
  if (argc > 2 && std::strcmp(argv[2], "ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 1;
  const std::string body = R"({"status":"healthy","version":"0.1.0","uptime_seconds":0})";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    (void)!::write(client, response.data(), response.size());
    ::close(client);
  }
}
