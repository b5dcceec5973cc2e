// The update package: a POSIX tar archive (ustar, or GNU tar's default
// format for short names) that holds exactly two regular files,
// "zendra-desktop" and "zendra", at its top level. Each 512-byte header is
// read as:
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
// reader never creates a path from the archive, it only finds where the two
// known names lie in it. It reads the headers alone, so a package of any
// size is read in a few kilobytes of memory.
//
// Thread-safety: pure functions over the reader they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace app::updater {

inline constexpr std::string_view kDesktopExecutable = "zendra-desktop";
inline constexpr std::string_view kBrokerExecutable = "zendra";

// Where a file's bytes lie in the archive.
struct PackageEntry {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct PackageEntries {
  PackageEntry desktop;  // the new zendra-desktop
  PackageEntry broker;   // the new zendra
};

// Fills `out` with the archive's bytes at `offset`; the reader asks only
// within the archive's size.
using ArchiveReader = std::function<common::Result<void>(std::uint64_t offset, std::span<char> out)>;

common::Result<PackageEntries> read_package(std::uint64_t archive_size, const ArchiveReader& read);
common::Result<PackageEntries> read_package(std::string_view archive);

}  // namespace app::updater
