// The embedded web UI: its asset table and the rule that serves it.
//
// The build compresses every file of the web UI's built folder with Brotli
// and compiles the result in as constants (see context/generator/). This
// module owns the read side: `EmbeddedAssetTable` looks an asset up by its
// exact path through the build's perfect-hash map, and `serve_asset` turns a
// request path of the origin "zendra://localhost" into the asset to answer
// it with, falling back to the start page for the web UI's own routes.
//
// Everything here only reads constant data: any thread may call any
// operation at any time, several at once. Each get decompresses into its own
// new buffer; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace context {

// The scheme and origin under which the window loads the embedded assets.
inline constexpr std::string_view kAssetScheme = "zendra";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "zendra://localhost";
// The window opens the start page at the origin's root path.
inline constexpr std::string_view kStartUrl = "zendra://localhost/";

// One compiled-in asset. `path` is the file's path below the built folder
// with "/" separators and a leading "/"; `stored` is its Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> stored;
  std::size_t plain_size = 0;
};

enum class CspHashKind : std::uint8_t { Script };

// A content-security-policy hash source: "'sha256-" + base64(SHA-256) + "'".
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
  bool operator==(const CspHash&) const = default;
};

// The hash sources of the scripts inline in one page.
struct PageScriptHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// One bucket's displacement pair of the perfect-hash map.
struct PhfDisplacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The generated constants, as the generator lays them out. `entries` is
// sorted by path; `slots` has one entry index per slot (as many slots as
// entries); `displacements` has one pair per bucket. `default_icon_rgba` is
// the 32 x 32 RGBA decode of "/favicon-32x32.png".
struct EmbeddedAssetData {
  std::span<const EmbeddedAsset> entries;
  std::span<const CspHash> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;  // none: the pages have no inline scripts
  std::uint64_t hash_key = 0;
  std::span<const PhfDisplacement> displacements;
  std::span<const std::uint32_t> slots;
  std::span<const std::uint8_t> default_icon_rgba;
};

// The web-view shell's asset-provider interface.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;

  // Set-up with the running application. The embedded table needs none.
  virtual void setup() {}
  // The decompressed bytes of the entry whose path equals `path` exactly
  // (byte for byte, letter case included), or none.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // Every entry with its stored (compressed) bytes, referenced, not copied.
  virtual std::span<const EmbeddedAsset> entries() const = 0;
  // The global script hashes followed by the page's own.
  virtual std::vector<CspHash> script_hashes(std::string_view page_path) const = 0;
};

class EmbeddedAssetTable final : public AssetProvider {
 public:
  explicit EmbeddedAssetTable(const EmbeddedAssetData& data) : data_(data) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  std::span<const EmbeddedAsset> entries() const override { return data_.entries; }
  std::vector<CspHash> script_hashes(std::string_view page_path) const override;

  // The entry of exactly this path, without decompressing it.
  const EmbeddedAsset* find(std::string_view path) const;

 private:
  EmbeddedAssetData data_;
};

// What the scheme handler answers a request with.
struct ServedAsset {
  std::uint16_t status = 200;      // 200, or 404 when not even "/index.html" exists
  std::string_view mime_type;      // from the served entry's file name
  std::string asset_path;          // the entry served; empty for a 404
  std::vector<std::uint8_t> body;  // decompressed
};

// The serving rule of the origin. `request_path` is the URL's path (a query
// or fragment, should one be passed along, is ignored). One trailing "/" is
// dropped, then the path is percent-decoded (a malformed escape is kept as
// it stands); the empty path means "/index.html". Tried in order: the path,
// the path + ".html", the path + "/index.html", and "/index.html"; the first
// entry found is served.
ServedAsset serve_asset(const AssetProvider& assets, std::string_view request_path);

// The MIME type for an asset path, by its extension (letter case ignored);
// "application/octet-stream" for an unknown one. Text types are UTF-8.
std::string_view mime_type_for(std::string_view path);

// The perfect-hash function shared by the generator and the lookup: a
// keyed FNV-1a pass over the text, then two SplitMix64 finalisers. The build
// searches keys and displacements until every path has a slot of its own.
struct PhfHashes {
  std::uint32_t g;   // selects the bucket
  std::uint32_t f1;  // with f2 and the bucket's displacements, the slot
  std::uint32_t f2;
};
inline std::uint64_t phf_mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
inline PhfHashes phf_hash(std::uint64_t key, std::string_view text) {
  std::uint64_t h = 0xCBF29CE484222325ull ^ key;
  for (unsigned char c : text) {
    h = (h ^ c) * 0x100000001B3ull;
  }
  const std::uint64_t a = phf_mix(h);
  const std::uint64_t b = phf_mix(h ^ 0xD6E8FEB86659FD93ull);
  return PhfHashes{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}
inline std::uint32_t phf_slot(const PhfHashes& h, const PhfDisplacement& d, std::uint32_t slot_count) {
  return static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(h.f1) + static_cast<std::uint64_t>(d.d1) * h.f2 + d.d2) % slot_count);
}

}  // namespace context
