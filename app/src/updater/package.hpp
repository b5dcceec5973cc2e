// The update package and its install.
//
// The package is a POSIX tar archive (ustar, or GNU tar's default format for
// short names) that holds exactly two regular files, "zendra-desktop" and
// "zendra", at its top level. Each 512-byte header is read as:
//   OFFSET SIZE MEANING
//   0      100  name (NUL-padded); must be one of the two names
//   124    12   size, octal digits (NUL or space terminated)
//   148    8    header checksum, octal: the sum of the header's bytes with
//               this field taken as eight spaces
//   156    1    type: '0' or NUL (a regular file); any other type is refused
//   257    6    magic "ustar\0" (POSIX) or "ustar " (GNU)
//   345    155  prefix (ustar); must be empty
// followed by the file's bytes padded to 512, and two zero blocks at the
// end. Anything else (links, folders, long-name or pax records, a path with
// a folder, a name twice, a missing name, a truncated entry) is refused: the
// reader never creates a path from the archive, it only picks the two known
// names out of it.
//
// Install: both new files are written beside the installed ones as hidden
// temporary files (0755, synced), the installed ones are kept as hard-link
// backups, then the new files are renamed over the old ones and the folder
// is synced. When the second rename fails the first is rolled back, so the
// pair stays consistent. A folder we cannot write is said so before
// anything is touched.
//
// Thread-safety: pure functions and blocking file work; callers run them
// off the asynchronous runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace app::updater {

inline constexpr std::string_view kDesktopExecutable = "zendra-desktop";
inline constexpr std::string_view kBrokerExecutable = "zendra";

struct PackageContents {
  std::string desktop;  // bytes of the new zendra-desktop
  std::string broker;   // bytes of the new zendra
};

common::Result<PackageContents> read_package(std::string_view archive);

// Test seam: called between the two renames (the broker's rename comes
// second); returning false makes the second rename fail as if the system
// had refused it.
using BeforeSecondRename = std::function<bool()>;

// Installs `contents` into `folder` (the folder of the running executables).
common::Result<void> install_package(const std::filesystem::path& folder, const PackageContents& contents,
                                     BeforeSecondRename before_second_rename = {});

}  // namespace app::updater
