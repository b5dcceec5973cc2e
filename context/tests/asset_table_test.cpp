// The asset table against the folder it was built from.
#include "context/asset_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "test_util.hpp"

namespace {

using context_test::files_below;
using context_test::read_bytes;

// The build passes the folder in as a macro, so the tests compare the table with files on disk.
const std::string kDist = ZENDRA_CONTEXT_DIST;

// GoogleTest creates a new fixture for each test, so the context is rebuilt and the folder listed
// again every time. files maps an asset path such as "/index.html" to its file.
class EmbeddedAssets : public ::testing::Test {
 protected:
  context::AppContext ctx = context::build_app_context();
  // Refers into ctx. Members are initialised in the order of declaration, so ctx has to stay above
  // this line.
  const context::AssetProvider& table = ctx.asset_table();
  std::map<std::string, std::filesystem::path> files = files_below(kDist);
};

// Compares the set of paths in both directions first, so neither a missing file nor a surplus
// entry goes unnoticed, and then the decompressed bytes and sizes.
TEST_F(EmbeddedAssets, EveryFileIsOneEntryWithItsExactBytes) {
  ASSERT_FALSE(files.empty());
  std::set<std::string> entry_paths;
  for (const context::EmbeddedAsset& e : table.entries()) {
    // insert reports false in second when the path was already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(entry_paths.insert(std::string(e.path)).second) << "duplicate entry " << e.path;
    // Holds for an empty file too, because even an empty Brotli stream takes at least one byte.
    EXPECT_FALSE(e.stored.empty()) << e.path;
  }
  std::set<std::string> file_paths;
  for (const auto& [path, file] : files) {
    file_paths.insert(path);
  }
  EXPECT_EQ(entry_paths, file_paths);
  for (const auto& [path, file] : files) {
    const auto bytes = table.get(path);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_bytes(file)) << path;
  }
  for (const context::EmbeddedAsset& e : table.entries()) {
    EXPECT_EQ(e.plain_size, std::filesystem::file_size(files.at(std::string(e.path)))) << e.path;
  }
}

// The table itself does no normalising: case, a missing or doubled slash and a trailing blank all
// lead to a miss. Fallbacks belong to serve_asset.
TEST_F(EmbeddedAssets, GetMatchesOnlyTheExactPath) {
  ASSERT_TRUE(table.get("/index.html").has_value());
  ASSERT_TRUE(table.get("/config.json").has_value());
  const std::string index("/index.html");
  const char* const misses[] = {
      "/INDEX.HTML",
      "/Index.html",
      "/index.HTML",
      "/Config.json",
      "index.html",
      "/index.html/",
      "//index.html",
      "/index.htm",
      "/index.html ",
      "",
      "/",
      "/nothing.js",
      "/assets/",
  };
  for (const char* miss : misses) {
    EXPECT_FALSE(table.get(miss).has_value()) << '"' << miss << '"';
  }
  // The string is one character longer than the real path. A lookup that stopped at the NUL, as C
  // strings do, would wrongly match.
  EXPECT_FALSE(table.get(index + '\0').has_value());
  // Every entry with one letter's case changed is a miss.
  for (const context::EmbeddedAsset& e : table.entries()) {
    std::string changed(e.path);
    const auto letter = changed.find_first_of("abcdefghijklmnopqrstuvwxyz");
    ASSERT_NE(letter, std::string::npos);
    // Moves the letter by its place in the alphabet: "i" is 105 - 97 + 65 = 73, "I".
    changed[letter] = static_cast<char>(changed[letter] - 'a' + 'A');
    // A file may really have the changed name; then a hit would be right, so it is left out.
    if (files.count(changed) == 0) {
      EXPECT_FALSE(table.get(changed).has_value()) << changed;
    }
  }
}

TEST_F(EmbeddedAssets, ServingFallsBackToTheStartPage) {
  const std::vector<std::uint8_t> index = read_bytes(files.at("/index.html"));
  const std::vector<std::uint8_t> config = read_bytes(files.at("/config.json"));
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  // Rows served by the start page are paths without an entry. An invalid escape stays as it is.
  // "/%2e%2e/%2e%2e/etc/passwd" decodes to a path with "..", which is just a key that the table
  // does not hold. "/%63onfig%2Ejson" decodes to "/config.json", since 63 is "c" and 2E a dot.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/", "/index.html", "text/html"},
      {"/Settings", "/index.html", "text/html"},
      {"/assets", "/index.html", "text/html"},
      {"/no/such/route", "/index.html", "text/html"},
      {"/bad%zzescape", "/index.html", "text/html"},
      {"/%", "/index.html", "text/html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/config.json", "/config.json", "application/json"},
      {"/config.json/", "/config.json", "application/json"},
      {"/%63onfig%2Ejson", "/config.json", "application/json"},
      {"/config.json?cache=0", "/config.json", "application/json"},
      {"/config.json#top", "/config.json", "application/json"},
      {"config.json", "/config.json", "application/json"},
      {"/favicon.ico", "/favicon.ico", "image/x-icon"},
      {"/favicon-32x32.png", "/favicon-32x32.png", "image/png"},
  };
  for (const Case& c : cases) {
    const context::ServedAsset served = context::serve_asset(table, c.request);
    EXPECT_EQ(served.status, 200) << c.request;
    EXPECT_EQ(served.asset_path, c.served) << c.request;
    EXPECT_EQ(served.mime_type, c.mime) << c.request;
    // The conditional yields a new vector in both cases; bound to a const reference, it lives
    // until the end of the loop body.
    const auto& want = std::string(c.served) == "/config.json" ? config : read_bytes(files.at(c.served));
    EXPECT_EQ(served.body, want) << c.request;
  }
  EXPECT_EQ(context::serve_asset(table, "/settings").body, index);
  // Every entry is served as itself, with a MIME type of its kind.
  for (const auto& [path, file] : files) {
    const context::ServedAsset served = context::serve_asset(table, path);
    EXPECT_EQ(served.asset_path, path);
    EXPECT_EQ(served.body, read_bytes(file));
    if (path.ends_with(".js")) {
      EXPECT_EQ(served.mime_type, "text/javascript") << path;
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(served.mime_type, "text/css") << path;
    }
  }
}

// The expected hashes are computed by Python from the files on disk, independently of the values
// embedded by the build.
TEST_F(EmbeddedAssets, ScriptHashesAreThoseOfTheScriptAssets) {
  const std::map<std::string, std::string> oracle = context_test::python_hash_sources(files);
  // Stops here when Python did not run, so that a missing tool is not reported as wrong hashes.
  ASSERT_EQ(oracle.size(), files.size()) << "python3 did not hash every file";
  // A multiset, because two scripts with the same content have the same hash, and the number of
  // occurrences is compared too.
  std::multiset<std::string> want;
  for (const auto& [path, source] : oracle) {
    if (path.ends_with(".js")) {
      want.insert(source);
    }
  }
  ASSERT_FALSE(want.empty());
  const std::vector<context::CspHash> hashes = table.script_hashes("/index.html");
  std::multiset<std::string> got;
  for (const context::CspHash& h : hashes) {
    EXPECT_EQ(h.kind, context::CspHashKind::Script);
    // "'sha256-" has 8 characters, the base64 text of a 32-byte digest 44 and the closing quote 1,
    // together 53.
    EXPECT_EQ(h.source.size(), 53u) << h.source;
    got.insert(std::string(h.source));
  }
  EXPECT_EQ(got, want);
  // No page has hashes of its own: every page yields the same list.
  EXPECT_EQ(table.script_hashes("/"), hashes);
  EXPECT_EQ(table.script_hashes("/settings"), hashes);
}

// ImageMagick decodes the same favicon independently, and the embedded pixels must match it byte
// for byte: 32 * 32 * 4 = 4096.
TEST_F(EmbeddedAssets, DefaultIconIsTheDecodedFavicon) {
  const std::string pixels = context_test::convert_rgba(files.at("/favicon-32x32.png"));
  ASSERT_EQ(pixels.size(), 4096u) << "ImageMagick's convert did not decode the icon";
  const context::RgbaIcon& icon = ctx.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()), pixels);
  // Pixels 0, 31, 992 and 1023 are the first and last of the top and bottom rows. Alpha is the
  // fourth byte of a pixel: for pixel 31 it is byte 31 * 4 + 3 = 127.
  for (const std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) {
    EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << "corner pixel " << corner << " is not transparent";
  }
}

// Four threads read the same table 20 times over. A buffer shared between calls could show up as a
// missing result or a wrong size.
TEST_F(EmbeddedAssets, ConcurrentGetsEachDecompressIntoTheirOwnBuffer) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock, and the vector is not
  // resized while the threads run.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [path, file] : files) {
          const auto bytes = table.get(path);
          if (!bytes || bytes->size() != std::filesystem::file_size(file)) {
            ++failures[t];
          }
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(ScriptHashes, APagesOwnHashesFollowTheGlobalOnes) {
  using context::CspHash;
  using context::CspHashKind;
  // Static arrays, because the table data refers to them and they must outlive the table.
  static constexpr CspHash kGlobal[] = {{CspHashKind::Script, "'sha256-g1'"}, {CspHashKind::Script, "'sha256-g2'"}};
  static constexpr CspHash kPage[] = {{CspHashKind::Script, "'sha256-p1'"}};
  static constexpr context::PageScriptHashes kPages[] = {{"/index.html", kPage}};
  // Entries, displacements and slots stay empty, which also makes this the test for an empty
  // table.
  context::EmbeddedAssetData data;
  data.global_script_hashes = kGlobal;
  data.page_script_hashes = kPages;
  const context::EmbeddedAssetTable table(data);
  EXPECT_EQ(table.script_hashes("/index.html"), (std::vector<CspHash>{kGlobal[0], kGlobal[1], kPage[0]}));
  EXPECT_EQ(table.script_hashes("/other.html"), (std::vector<CspHash>{kGlobal[0], kGlobal[1]}));
  // An empty table finds nothing and serves a 404.
  EXPECT_EQ(table.find("/index.html"), nullptr);
  // "/" turns into "/index.html", which is missing here as well, so no candidate is left and the
  // answer is 404.
  EXPECT_EQ(context::serve_asset(table, "/").status, 404);
}

TEST(MimeTypes, ByExtensionIgnoringCase) {
  // Only the end of the path counts: "/a.js.gz" falls back to the general binary type, and "/.png"
  // matches although nothing stands before the dot.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},
      {"/a.JS", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.Css", "text/css"},
      {"/a.json", "application/json"},
      {"/a.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/a.ico", "image/x-icon"},
      {"/a.wasm", "application/wasm"},
      {"/a", "application/octet-stream"},
      {"/a.js.gz", "application/octet-stream"},
      {"/.png", "image/png"},
  };
  for (const auto& [path, mime] : cases) {
    EXPECT_EQ(context::mime_type_for(path), mime) << path;
  }
}

}  // namespace
