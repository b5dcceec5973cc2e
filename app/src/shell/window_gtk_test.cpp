// The real main window under a display (Xvfb in CI): events reach the page
// through the one emit path, the tray's included, when the window's bridge
// policy allows the page (a development build's policy names the
// development server's origin), and never a page the policy does not name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/tray/tray.hpp"
#include "main_thread.hpp"
#include "platform/dirs.hpp"
#include "shell_services.hpp"
#include "window.hpp"

namespace app::shell {
namespace {

using namespace std::chrono_literals;

// The page records every event it is sent.
constexpr std::string_view kPage =
    "<!doctype html><html><body><script>window.__seen = [];"
    "for (const name of ['tray:start_service_requested', 'service:ready'])"
    "  window.addEventListener(name, e => window.__seen.push([e.type, e.detail, e instanceof CustomEvent]));"
    "</script></body></html>";

// A development server stand-in: answers every request with `kPage`.
class PageServer {
 public:
  PageServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(stop_) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) <= 0 || entries[1].revents) return;
      int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(peer, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(kPage.size()) + "\r\n\r\n" + std::string(kPage);
      (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// Runs the main loop until `done` holds or the limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE) || g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The page's answer to `script` as JSON text, through the main loop.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          if (text) out->json = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; })) return std::nullopt;
  return outcome.json;
}

std::unique_ptr<MainWindow> window_showing(const std::string& url, BridgePolicy policy) {
  WindowOptions options;
  options.start_url = url;
  options.policy = std::move(policy);
  WindowHooks hooks{[](std::string_view) {
                      return ServedResponse{404, "text/plain", ""};
                    },
                    [](std::string, BridgeMessage, std::function<void(std::string)> respond) { respond("{}"); }, [] {}};
  auto window = MainWindow::create(options, hooks);
  window->show();
  window->load_start_page();
  return window;
}

// What the tray and the application handle are given in the program.
DesktopApp desktop_app_of(MainWindow& window) {
  ShellServices services;
  services.window = window.window();
  services.web_view = window.web_view();
  services.emit_json = window.emitter();
  services.app = std::make_shared<WindowAppHandle>(window.emitter());
  return desktop_app(services);
}

const std::string kSeen = "window.__seen";

TEST(WindowEvents, TheTrayAndTheHandleReachADevelopmentServersPage) {
  PageServer server;
  std::string origin = "http://localhost:" + std::to_string(server.port());
  auto window = window_showing(origin + "/", BridgePolicy{origin});
  ASSERT_TRUE(spin_until([&] { return evaluate(window->web_view(), kSeen) == "[]"; })) << "the page never loaded";

  DesktopApp app = desktop_app_of(*window);
  handle_tray_menu_event(app, MenuEvent{"start_service"});
  app.handle->emit("service:ready", "Service \"ready\"");
  const std::string want = R"([["tray:start_service_requested",null,true],["service:ready","Service \"ready\"",true]])";
  std::optional<std::string> seen;
  EXPECT_TRUE(spin_until([&] { return (seen = evaluate(window->web_view(), kSeen)) == want; }))
      << "the page saw " << seen.value_or("nothing");
}

TEST(WindowEvents, APageOutsideThePolicyGetsNone) {
  PageServer server;
  std::string origin = "http://localhost:" + std::to_string(server.port());
  auto window = window_showing("about:blank", BridgePolicy{origin});
  // The window's navigation rule keeps every other origin out; with it set
  // aside, the same page at an origin the policy does not name is shown, and
  // the events must still not reach it.
  g_signal_handlers_block_matched(window->web_view(), GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                  g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr,
                                  window.get());
  std::string foreign = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  webkit_web_view_load_uri(window->web_view(), foreign.c_str());
  ASSERT_TRUE(spin_until([&] { return evaluate(window->web_view(), kSeen) == "[]"; })) << "the page never loaded";
  ASSERT_STREQ(webkit_web_view_get_uri(window->web_view()), foreign.c_str());

  DesktopApp app = desktop_app_of(*window);
  handle_tray_menu_event(app, MenuEvent{"start_service"});
  app.handle->emit("service:ready", "Service ready");
  // A marker sent after them through the same hop arrives after them, so
  // once it has run, the two events would have too.
  bool marked = false;
  run_on_main([&] { marked = true; });
  ASSERT_TRUE(spin_until([&] { return marked; }));
  EXPECT_EQ(evaluate(window->web_view(), kSeen), "[]");
}

}  // namespace
}  // namespace app::shell

int main(int argc, char** argv) {
  // WebKit keeps caches and data below the home folder: a fresh one.
  auto home = platform::make_unique_temp_dir("zendra-window-test-");
  if (!home) return 1;
  for (auto [name, below] : {std::pair{"HOME", ""},
                             {"XDG_CONFIG_HOME", ".config"},
                             {"XDG_DATA_HOME", ".local/share"},
                             {"XDG_CACHE_HOME", ".cache"}})
    ::setenv(name, (*home / below).c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  int failed = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(*home, ignored);
  return failed;
}
