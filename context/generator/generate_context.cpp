// zendra_context_gen: turns the web UI's built folder into C++ constants.
//
//   zendra_context_gen --dist DIR --out FILE.cpp --symbol NAME [--quality Q]
//                      [--dump-icon FILE]
//
// Every regular file below DIR becomes an entry of the asset table: its path
// ("/" separators, a leading "/"), its Brotli stream and its plain size. The
// script assets (".js", ".mjs") get a content-security-policy hash source of
// their plain bytes (no page gets hashes of its own: the built pages load
// their scripts from files, and no content-security policy is sent, so such
// hashes would have no effect). "favicon-32x32.png" at the top of DIR is decoded into
// the 32 x 32 RGBA default window icon. The output defines
// `const context::EmbeddedAssetData& context::generated::NAME()`.
//
// The output is written to a temporary file and renamed into place, and only
// when its text changed, so an unchanged UI build recompiles nothing. Any
// problem (unreadable folder, missing or malformed icon) ends the generator
// with a message naming the file and exit code 1.
#include <brotli/encode.h>
#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Asset {
  std::string path;  // "/..." with "/" separators
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> stored;
};

std::vector<std::uint8_t> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw Failure("cannot open " + file.string());
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw Failure("cannot read " + file.string());
  }
  return bytes;
}

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& plain, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) {
    size = plain.size() + 1024;  // only for inputs too large for the bound itself
  }
  std::vector<std::uint8_t> out(size);
  const std::uint8_t empty = 0;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             plain.empty() ? &empty : plain.data(), &size, out.data())) {
    throw Failure("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

std::string hash_source(const std::vector<std::uint8_t>& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, plain.data(), plain.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// libpng reports errors through a callback that must not return; it jumps
// back to `decode_png`, whose frame holds only plain data at that point.
struct PngReader {
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t offset = 0;
  char message[256] = {};
  std::jmp_buf jump;
};

void png_error_fn(png_structp png, png_const_charp msg) {
  auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(reader->message, sizeof reader->message, "%s", msg);
  std::longjmp(reader->jump, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

void png_read_fn(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (reader->bytes->size() - reader->offset < length) {
    png_error(png, "truncated PNG data");
  }
  std::memcpy(out, reader->bytes->data() + reader->offset, length);
  reader->offset += length;
}

// Decodes a PNG into 8-bit RGBA with straight alpha, rows top to bottom,
// exactly as stored (no gamma or colour-space conversion). `rgba` must have
// room for width * height * 4 bytes of the expected size.
bool decode_png(const std::vector<std::uint8_t>& bytes, std::uint32_t want_width, std::uint32_t want_height,
                std::uint8_t* rgba, PngReader& reader, std::uint32_t& width, std::uint32_t& height) {
  reader.bytes = &bytes;
  if (want_height > 4096) {
    std::snprintf(reader.message, sizeof reader.message, "icon too tall");
    return false;
  }
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    std::snprintf(reader.message, sizeof reader.message, "not a PNG file");
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_error_fn, png_warning_fn);
  if (png == nullptr) {
    std::snprintf(reader.message, sizeof reader.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  png_bytep rows[4096];
  if (info == nullptr || setjmp(reader.jump) != 0) {
    png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
    if (reader.message[0] == 0) {
      std::snprintf(reader.message, sizeof reader.message, "out of memory");
    }
    return false;
  }
  png_set_read_fn(png, &reader, png_read_fn);
  png_set_user_limits(png, 4096, 4096);
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  if (width != want_width || height != want_height) {
    std::snprintf(reader.message, sizeof reader.message, "the image is %ux%u, not %ux%u", width, height, want_width,
                  want_height);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int color_type = png_get_color_type(png, info);
  png_set_expand(png);  // palette -> RGB, gray < 8 bits -> 8 bits, tRNS -> alpha
  png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);  // no effect when alpha is there
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) {
    std::snprintf(reader.message, sizeof reader.message, "unexpected row layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = rgba + static_cast<std::size_t>(y) * width * 4;
  }
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::vector<std::uint8_t> decode_icon(const fs::path& file) {
  if (!fs::is_regular_file(file)) {
    throw Failure("the default window icon " + file.string() + " is missing");
  }
  const std::vector<std::uint8_t> bytes = read_file(file);
  std::vector<std::uint8_t> rgba(32 * 32 * 4);
  PngReader reader;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!decode_png(bytes, 32, 32, rgba.data(), reader, width, height)) {
    throw Failure("cannot decode the default window icon " + file.string() + ": " + reader.message);
  }
  return rgba;
}

struct Phf {
  std::uint64_t key = 0;
  std::vector<context::PhfDisplacement> displacements;
  std::vector<std::uint32_t> slots;
};

// Hash and displace: buckets of about five paths, the largest placed first;
// each bucket takes the first displacement pair that puts all of its paths
// on free slots. A key for which some bucket finds none is replaced.
Phf build_phf(const std::vector<Asset>& assets) {
  const auto n = static_cast<std::uint32_t>(assets.size());
  Phf phf;
  if (n == 0) {
    return phf;
  }
  const std::uint32_t bucket_count = (n + 4) / 5;
  for (std::uint64_t attempt = 0; attempt < 10000; ++attempt) {
    const std::uint64_t key = context::phf_mix(attempt ^ 0x5A454E445241ull);
    std::vector<context::PhfHashes> hashes;
    hashes.reserve(n);
    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) {
      hashes.push_back(context::phf_hash(key, assets[i].path));
      buckets[hashes.back().g % bucket_count].push_back(i);
    }
    std::vector<std::uint32_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<context::PhfDisplacement> displacements(bucket_count);
    std::vector<std::uint32_t> slots(n, UINT32_MAX);
    bool placed_all = true;
    std::vector<std::uint32_t> chosen;
    for (const std::uint32_t b : order) {
      const auto& bucket = buckets[b];
      bool placed = bucket.empty();
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          const context::PhfDisplacement d{d1, d2};
          chosen.clear();
          bool ok = true;
          for (const std::uint32_t i : bucket) {
            const std::uint32_t slot = context::phf_slot(hashes[i], d, n);
            if (slots[slot] != UINT32_MAX || std::find(chosen.begin(), chosen.end(), slot) != chosen.end()) {
              ok = false;
              break;
            }
            chosen.push_back(slot);
          }
          if (ok) {
            for (std::size_t k = 0; k < bucket.size(); ++k) {
              slots[chosen[k]] = bucket[k];
            }
            displacements[b] = d;
            placed = true;
          }
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) {
      phf.key = key;
      phf.displacements = std::move(displacements);
      phf.slots = std::move(slots);
      return phf;
    }
  }
  throw Failure("no perfect hash found for the asset paths");
}

// A C++ string literal holding exactly these bytes.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostringstream& out, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) {
      out << "\n   ";
    }
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << '\n';
}

std::string generate(const std::vector<Asset>& assets, const std::vector<std::string>& hashes,
                     const std::vector<std::uint8_t>& icon, const Phf& phf, const std::string& symbol) {
  std::ostringstream out;
  out << "// Generated by zendra_context_gen from the web UI's built folder. Do not edit.\n"
         "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
         "#include \"context/asset_table.hpp\"\n\n"
         "namespace context::generated {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].plain.size() << " bytes stored as " << assets[i].stored.size() << "\n";
    out << "constexpr std::uint8_t kStored" << i << "[] = {";
    write_bytes(out, assets[i].stored);
    out << "};\n\n";
  }
  if (!assets.empty()) {
    out << "constexpr EmbeddedAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out << "    {std::string_view(" << string_literal(assets[i].path) << ", " << assets[i].path.size()
          << "), std::span<const std::uint8_t>(kStored" << i << "), " << assets[i].plain.size() << "},\n";
    }
    out << "};\n\n";
    out << "constexpr PhfDisplacement kDisplacements[] = {\n";
    for (const auto& d : phf.displacements) {
      out << "    {" << d.d1 << ", " << d.d2 << "},\n";
    }
    out << "};\n\nconstexpr std::uint32_t kSlots[] = {";
    for (std::size_t i = 0; i < phf.slots.size(); ++i) {
      out << (i % 16 == 0 ? "\n   " : "") << ' ' << phf.slots[i] << ',';
    }
    out << "\n};\n\n";
  }
  if (!hashes.empty()) {
    out << "constexpr CspHash kScriptHashes[] = {\n";
    for (const auto& h : hashes) {
      out << "    {CspHashKind::Script, std::string_view(" << string_literal(h) << ", " << h.size() << ")},\n";
    }
    out << "};\n\n";
  }
  out << "constexpr std::uint8_t kDefaultIcon[] = {";
  write_bytes(out, icon);
  out << "};\n\n";
  out << "constexpr EmbeddedAssetData kData{\n"
      << "    " << (assets.empty() ? "{}" : "std::span<const EmbeddedAsset>(kEntries)") << ",\n"
      << "    " << (hashes.empty() ? "{}" : "std::span<const CspHash>(kScriptHashes)") << ",\n"
      << "    {},  // no page has inline scripts of its own\n"
      << "    " << phf.key << "ull,\n"
      << "    " << (assets.empty() ? "{}" : "std::span<const PhfDisplacement>(kDisplacements)") << ",\n"
      << "    " << (assets.empty() ? "{}" : "std::span<const std::uint32_t>(kSlots)") << ",\n"
      << "    std::span<const std::uint8_t>(kDefaultIcon),\n};\n\n";
  out << "}  // namespace\n\nconst EmbeddedAssetData& " << symbol << "() { return kData; }\n\n"
      << "}  // namespace context::generated\n";
  return out.str();
}

void write_if_changed(const fs::path& out_file, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out_file, ec)) {
    const std::vector<std::uint8_t> old = read_file(out_file);
    if (old.size() == text.size() && std::equal(old.begin(), old.end(), text.begin(), [](std::uint8_t a, char b) {
          return a == static_cast<std::uint8_t>(b);
        })) {
      return;
    }
  }
  if (out_file.has_parent_path()) {
    fs::create_directories(out_file.parent_path());
  }
  const fs::path tmp = out_file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      throw Failure("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, out_file);
}

bool valid_symbol(std::string_view s) {
  if (s.empty() || (std::isdigit(static_cast<unsigned char>(s[0])) != 0)) {
    return false;
  }
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

int run(int argc, char** argv) {
  fs::path dist;
  fs::path out_file;
  std::string symbol;
  fs::path dump_icon;  // the decoded icon's raw RGBA, for tests
  int quality = BROTLI_MAX_QUALITY;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      throw Failure("missing value after " + std::string(arg));
    }
    const char* value = argv[++i];
    if (arg == "--dist") {
      dist = value;
    } else if (arg == "--out") {
      out_file = value;
    } else if (arg == "--symbol") {
      symbol = value;
    } else if (arg == "--dump-icon") {
      dump_icon = value;
    } else if (arg == "--quality") {
      const std::string_view text = value;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), quality);
      if (ec != std::errc() || end != text.data() + text.size() || quality < BROTLI_MIN_QUALITY ||
          quality > BROTLI_MAX_QUALITY) {
        throw Failure("the Brotli quality must lie between 0 and 11");
      }
    } else {
      throw Failure("unknown argument " + std::string(arg));
    }
  }
  if (dist.empty() || out_file.empty() || !valid_symbol(symbol)) {
    throw Failure("usage: zendra_context_gen --dist DIR --out FILE.cpp --symbol NAME [--quality Q]");
  }
  if (!fs::is_directory(dist)) {
    throw Failure("the web UI's built folder " + dist.string() + " does not exist");
  }
  if (sodium_init() < 0) {
    throw Failure("libsodium cannot start");
  }

  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) {
      continue;
    }
    Asset asset;
    asset.path = "/" + it->path().lexically_relative(dist).generic_string();
    asset.plain = read_file(it->path());
    assets.push_back(std::move(asset));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

  std::vector<std::string> hashes;
  for (Asset& asset : assets) {
    asset.stored = brotli_compress(asset.plain, quality);
    if (is_script(asset.path)) {
      hashes.push_back(hash_source(asset.plain));
    }
  }
  const std::vector<std::uint8_t> icon = decode_icon(dist / "favicon-32x32.png");
  const Phf phf = build_phf(assets);
  write_if_changed(out_file, generate(assets, hashes, icon, phf, symbol));
  if (!dump_icon.empty()) {
    write_if_changed(dump_icon, std::string(icon.begin(), icon.end()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zendra_context_gen: " << e.what() << '\n';
    return 1;
  }
}
