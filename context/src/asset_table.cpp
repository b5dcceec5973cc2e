/*
 * Finds embedded, Brotli-compressed assets by path and turns request paths into responses.
 * serve_asset normalises the request and tries several candidate paths through AssetProvider::get.
 * In EmbeddedAssetTable, get asks find for the entry, which takes one perfect-hash lookup and one
 * path comparison, and decompresses it into a new buffer. These table methods are const and write
 * only to locals, so threads can read one table at the same time.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "common/hex.hpp"
#include "common/invariant.hpp"

namespace context {

// Part of the path's hash picks a displacement, the displacement and the hash give a slot, and the
// slot holds the index of the entry.
const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  // Without this check an empty table would divide by zero in the modulo below.
  if (data_.entries.empty() || data_.displacements.empty() || data_.slots.empty()) {
    return nullptr;
  }
  const PhfHashes h = phf_hash(data_.hash_key, path);
  const PhfDisplacement& d = data_.displacements[h.g % data_.displacements.size()];
  const std::uint32_t slot = phf_slot(h, d, static_cast<std::uint32_t>(data_.slots.size()));
  const std::uint32_t index = data_.slots[slot];
  ZENDRA_INVARIANT(index < data_.entries.size(), "asset slot points past the entries");
  const EmbeddedAsset& entry = data_.entries[index];
  // The hash sends an unknown path to some entry too, so only this comparison tells a hit from a
  // miss.
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
  const EmbeddedAsset* entry = find(path);
  if (entry == nullptr) {
    return std::nullopt;
  }
  // The plain size is known, so the decoder writes straight into a buffer of
  // exactly that size. The stream is our own build's output: a stream that
  // does not decode to that size is a defect of the build, not input.
  std::vector<std::uint8_t> plain(entry->plain_size);
  // An empty asset has an empty vector, whose data() may be null. The decoder then gets this
  // byte's address together with a capacity of 0.
  std::uint8_t scratch = 0;
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  std::size_t decoded = plain.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(entry->stored.size(), entry->stored.data(), &decoded,
                                                             plain.empty() ? &scratch : plain.data());
  ZENDRA_INVARIANT(result == BROTLI_DECODER_RESULT_SUCCESS && decoded == entry->plain_size,
                   "embedded asset " + std::string(entry->path) + " does not decompress");
  return plain;
}

// Global hashes come first, then those listed for exactly this page path. An unknown page gets the
// global ones alone.
std::vector<CspHash> EmbeddedAssetTable::script_hashes(std::string_view page_path) const {
  std::vector<CspHash> out(data_.global_script_hashes.begin(), data_.global_script_hashes.end());
  for (const PageScriptHashes& page : data_.page_script_hashes) {
    if (page.page == page_path) {
      out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
  }
  return out;
}

namespace {

using common::hex_digit_value;

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both digits exist, so "%4" at the end stays as it is. "%2E" gives 2 *
    // 16 + 14 = 46, a dot. Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Only the tail of text is lowered, so suffix must be given in lower case. The cast matters
// because tolower is undefined for negative char values.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},        {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"},
      {".txt", "text/plain"},       {".xml", "application/xml"},
  }};
  // Each suffix starts with its only dot, so none is the end of another and the order of the table
  // does not affect the result.
  for (const auto& [suffix, type] : kTypes) {
    if (ends_with_ignoring_case(path, suffix)) {
      return type;
    }
  }
  return "application/octet-stream";
}

ServedAsset serve_asset(const AssetProvider& assets, std::string_view request_path) {
  // A scheme handler passes the URL's path; should a query or fragment come
  // along, it is not part of the path (a literal "?" or "#" is "%3F", "%23").
  if (const std::size_t cut = request_path.find_first_of("?#"); cut != std::string_view::npos) {
    request_path = request_path.substr(0, cut);
  }
  // Drops a single slash: "/settings/" becomes "/settings", and "/" becomes empty, which stands
  // for the start page below.
  if (request_path.ends_with('/')) {
    request_path.remove_suffix(1);
  }
  // Decoding comes after the cut, so that an escaped "%3F" stays part of the path instead of
  // starting a query.
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "/index.html";
  } else if (path.front() != '/') {
    path.insert(path.begin(), '/');
  }
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html". The last one answers unknown paths with the start page and status 200, so a 404
  // needs a provider without "/index.html".
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (auto bytes = assets.get(candidate)) {
      // The type comes from the candidate that was found, not from the request: "/settings" served
      // by the start page is "text/html".
      return ServedAsset{200, mime_type_for(candidate), candidate, std::move(*bytes)};
    }
  }
  static constexpr std::string_view kNotFound = "Not Found";
  return ServedAsset{404, "text/plain", "", std::vector<std::uint8_t>(kNotFound.begin(), kNotFound.end())};
}

}  // namespace context
