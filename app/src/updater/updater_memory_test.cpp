// The resident size of the updater while it checks, downloads, verifies and
// installs a 400 MiB package from the loopback server, printed. The server
// runs in a child process of its own, so its copy of the package is not
// counted; the peak is the kernel's high-water mark of this process, reset
// just before the update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/testing/update_test_support.hpp"
#include "app/updater/updater.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using namespace app::testing;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kExecutableSize = 200 * kMiB;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// Serves the manifest, with `signature` and the package's address, and the
// package file from a forked child until `stop` is closed; the port goes to
// `ready`.
[[noreturn]] void serve_in_child(const std::string& signature, const fs::path& package_file, int ready, int stop) {
  std::string package = read_file(package_file);
  std::string manifest;
  zendra::testing::LoopbackHttpServer server([&](const zendra::testing::HttpTestRequest& request) {
    zendra::testing::HttpTestReply reply;
    reply.close = true;
    if (request.target == "/latest.json") {
      reply.body = manifest;
    } else if (request.target == "/package.tar" && !package.empty()) {
      reply.body = std::move(package);  // served once
      reply.pieces = 400;
    } else {
      reply.status = 404;
    }
    return reply;
  });
  manifest = nlohmann::json{{"version", "0.2.0"}, {"url", server.url("/package.tar")}, {"signature", signature}}.dump();
  const std::uint16_t port = server.port();
  if (::write(ready, &port, sizeof(port)) != sizeof(port)) ::_exit(1);
  char byte;
  while (::read(stop, &byte, 1) > 0) {
  }
  ::_exit(0);
}

TEST(UpdateMemory, A400MiBPackageIsInstalledWithLittleResidentMemory) {
  platform::testing::TempDir dir;
  const fs::path staging = dir.path() / "staging";
  const fs::path install = dir.path() / "installed";
  fs::create_directories(staging);
  fs::create_directories(install);
  write_file(install / "zendra-desktop", "#!/bin/sh\necho old\n");
  write_file(install / "zendra", "#!/bin/sh\necho old\n");
  for (const char* name : {"zendra-desktop", "zendra"}) {
    write_file(staging / name, "#!/bin/sh\necho new\nexit 0\n");
    fs::resize_file(staging / name, kExecutableSize);
  }
  const fs::path package_file = dir.path() / "zendra-0.2.0.tar";
  ASSERT_EQ(run_program({ZENDRA_TAR, "--format=ustar", "-cf", package_file.string(), "-C", staging.string(),
                         "zendra-desktop", "zendra"}),
            0);
  fs::remove_all(staging);
  auto key = MinisignKey::make(dir.path(), "release");
  const std::string signature = key.sign(package_file, "zendra-release version=0.2.0 target=linux arch=x86_64");

  int ready[2];
  int stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    serve_in_child(signature, package_file, ready[1], stop[0]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  UpdaterSettings settings;
  settings.endpoints = {base + "/latest.json"};
  settings.pubkey = key.context_form();
  settings.install_dir = install;
  settings.allow_loopback_http = true;

  const std::uint64_t before = status_bytes("VmRSS");
  // Resets the high-water mark to the present resident size.
  const bool peak_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  auto updater = Updater::build(settings);
  ASSERT_TRUE(updater) << updater.error().text();
  auto checked = updater->check();
  ASSERT_TRUE(checked) << checked.error().text();
  ASSERT_TRUE(checked->has_value());
  std::uint64_t received = 0;
  auto installed = updater->download_and_install(
      **checked, [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; }, {});
  const std::uint64_t peak = status_bytes("VmHWM");
  const std::uint64_t after = status_bytes("VmRSS");
  ::close(stop[1]);
  int status = 0;
  ::waitpid(server, &status, 0);
  ASSERT_TRUE(installed) << installed.error().text();

  std::printf(
      "package of %.0f MiB downloaded, verified and installed: resident %.1f MiB before, %.1f MiB at the "
      "peak (%+.1f MiB%s), %.1f MiB after\n",
      static_cast<double>(received) / kMiB, static_cast<double>(before) / kMiB, static_cast<double>(peak) / kMiB,
      (static_cast<double>(peak) - static_cast<double>(before)) / kMiB, peak_reset ? "" : ", a peak since the start",
      static_cast<double>(after) / kMiB);
  EXPECT_EQ(received, fs::file_size(package_file));
  EXPECT_EQ(fs::file_size(install / "zendra-desktop"), kExecutableSize);
  EXPECT_EQ(fs::file_size(install / "zendra"), kExecutableSize);
  EXPECT_LT(peak - before, 64 * kMiB);
}

}  // namespace
}  // namespace app
