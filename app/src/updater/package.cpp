/*
 * Walks a tar archive header by header and works out where the two known executables lie, without
 * reading their bytes. The loop fetches one block at a time through the caller's reader, checks
 * the header, notes the entry's place and jumps over the padded data to the next header. A failed
 * check ends the walk with an error and a zero block ends it normally, after which both entries
 * must be there and hold something. The overload for an archive in memory runs the same walk over
 * a copying reader.
 */
#include "package.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace app::updater {
namespace {

constexpr std::size_t kBlock = 512;

common::Error bad(std::string why) {
  return common::Error{"the update package is not a valid archive: " + std::move(why)};
}

// A text that fills its field has no NUL and is taken whole.
std::string_view field(std::string_view header, std::size_t offset, std::size_t size) {
  std::string_view f = header.substr(offset, size);
  auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Padding is trimmed at both ends before the digits are read, so "00000001750" followed by a NUL
// gives 1000.
std::optional<std::uint64_t> octal(std::string_view f) {
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
  // This limit also keeps v, and the rounding up to whole blocks later, far from overflowing 64
  // bits.
  if (f.empty() || f.size() > 11) return std::nullopt;  // 11 digits: below 8 GiB
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool zero_block(std::string_view block) {
  for (char c : block)
    if (c != '\0') return false;
  return true;
}

}  // namespace

common::Result<PackageEntries> read_package(std::uint64_t archive_size, const ArchiveReader& read) {
  PackageEntries out;
  bool have_desktop = false;
  bool have_broker = false;
  std::uint64_t at = 0;
  std::array<char, kBlock> block{};
  for (;;) {
    // The checks below keep `at` within archive_size, so this unsigned subtraction cannot wrap.
    if (archive_size - at < kBlock) return common::unexpected(bad("it ends inside a header"));
    ZENDRA_TRY(read(at, block));
    std::string_view header(block.data(), block.size());
    // This has to come before the checksum test: a zero block has no octal digits in its checksum
    // field and would be refused there.
    if (zero_block(header)) break;
    // Checksum: every byte unsigned, the checksum field counted as spaces.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    auto stored = octal(header.substr(148, 8));
    if (!stored || *stored != sum) return common::unexpected(bad("a header's checksum is wrong"));
    std::string_view magic = header.substr(257, 6);
    if (magic != std::string_view("ustar\0", 6) && magic != std::string_view("ustar ", 6))
      return common::unexpected(bad("it is not a ustar archive"));
    std::string name(field(header, 0, 100));
    if (!field(header, 345, 155).empty()) return common::unexpected(bad("an entry has a folder in its name"));
    char type = header[156];
    if (type != '0' && type != '\0') return common::unexpected(bad("entry \"" + name + "\" is not a regular file"));
    auto size = octal(header.substr(124, 12));
    if (!size) return common::unexpected(bad("entry \"" + name + "\" has no valid size"));
    at += kBlock;
    // Rounds up to whole blocks: 513 bytes take 1024, 512 take 512 and 0 take none.
    std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    // Compares with what is left rather than adding to `at`, so a large size cannot wrap past the
    // check.
    if (padded > archive_size - at) return common::unexpected(bad("entry \"" + name + "\" is truncated"));
    PackageEntry entry{at, *size};
    at += padded;
    if (name == kDesktopExecutable && !have_desktop) {
      out.desktop = entry;
      have_desktop = true;
    } else if (name == kBrokerExecutable && !have_broker) {
      out.broker = entry;
      have_broker = true;
    } else if (name == kDesktopExecutable || name == kBrokerExecutable) {
      return common::unexpected(bad("entry \"" + name + "\" appears twice"));
    } else {
      return common::unexpected(bad("unexpected entry \"" + name + "\" (only zendra-desktop and zendra belong in it)"));
    }
  }
  if (!have_desktop || !have_broker)
    return common::unexpected(bad(std::string("it lacks ") + (have_desktop ? "zendra" : "zendra-desktop")));
  if (out.desktop.size == 0 || out.broker.size == 0) return common::unexpected(bad("an executable in it is empty"));
  return out;
}

common::Result<PackageEntries> read_package(std::string_view archive) {
  // The copy has no bounds check of its own; it relies on the walk asking only for blocks inside
  // archive_size.
  return read_package(archive.size(), [archive](std::uint64_t offset, std::span<char> out) -> common::Result<void> {
    std::memcpy(out.data(), archive.data() + offset, out.size());
    return common::ok();
  });
}

}  // namespace app::updater
