// The release that a signature vouches for, carried in its trusted comment.
//
// Every release is signed with the trusted comment
//   zendra-release version={version} target={target} arch={arch}
// for example "zendra-release version=0.2.0 target=linux arch=x86_64": the
// word "zendra-release" and the three fields in this order, each separated
// by one space, nothing before or after. The comment's global signature
// covers it, so the version, the only input of the "strictly newer" rule,
// and the platform are signed, while the manifest that offers the package
// is not: a release installs only when the manifest offers the signed
// version, the signed target and arch are this program's, and the signed
// version is strictly newer than the running one and than any this process
// has already installed into the same folder.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace app::updater {

struct SignedRelease {
  std::string version;
  std::string target;
  std::string arch;
};

// The trusted comment of `release`.
std::string release_comment(const SignedRelease& release);

// The release of a trusted comment; an error for any other comment.
common::Result<SignedRelease> parse_release_comment(std::string_view comment);

// What this program may install.
struct ReleaseRule {
  std::string_view target;
  std::string_view arch;
  std::string_view running_version;
};

// Success when `release`, offered by a manifest as `manifest_version`, may
// be installed under `rule`; otherwise an error text that says which check
// failed.
common::Result<void> check_release(const SignedRelease& release, std::string_view manifest_version,
                                   const ReleaseRule& rule);

// Success when `release` is strictly newer than `installed`, the version
// this process has already installed into the same folder; otherwise an
// error text that says so. The running version stays the same until the
// restart, so without this a second install in one run (a second offer
// accepted, or a check after a failed restart) could put an older signed
// release over the newer one.
common::Result<void> check_newer_than_installed(const SignedRelease& release, std::string_view installed);

}  // namespace app::updater
