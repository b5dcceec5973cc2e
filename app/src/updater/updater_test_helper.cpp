// A test program: the update check and install of the running version
// 0.1.0 (linux, x86_64) against a manifest address, as the desktop
// application runs them, without dialogs. The release procedure's test
// (app/src/hosting/docs_examples_test.py) installs with it what the steps of
// docs/releasing.md produced.
//
//   app_updater_test_helper PUBKEY ENDPOINT INSTALL_DIR
//
// PUBKEY is the public key as the build setting ZENDRA_UPDATER_PUBKEY holds
// it, ENDPOINT the manifest address with {{target}} and {{arch}} (plain http
// is allowed for a loopback address). It prints "offered {version}" and
// "installed", or the error, and exits with 0 only when it installed.
#include <cstdio>

#include "app/updater/updater.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PUBKEY ENDPOINT INSTALL_DIR\n", argv[0]);
    return 2;
  }
  app::UpdaterSettings settings;
  settings.pubkey = argv[1];
  settings.endpoints = {argv[2]};
  settings.install_dir = argv[3];
  settings.allow_loopback_http = true;
  auto updater = app::Updater::build(settings);
  if (!updater) {
    std::fprintf(stderr, "no updater: %s\n", updater.error().text().c_str());
    return 1;
  }
  auto checked = updater->check();
  if (!checked || !checked->has_value()) {
    std::fprintf(stderr, "%s\n", checked ? "no update" : checked.error().text().c_str());
    return 1;
  }
  std::printf("offered %s\n", (*checked)->version.c_str());
  auto installed = updater->download_and_install(**checked, {}, {});
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().text().c_str());
    return 1;
  }
  std::printf("installed\n");
  return 0;
}
