// The generator's edge cases: a folder of odd names and sizes embedded by the
// build (edge_case_assets), and the generator run by hand on bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "test_util.hpp"

namespace context::generated {
const EmbeddedAssetData& edge_case_assets();
}

namespace {

namespace fs = std::filesystem;
using context_test::read_bytes;
using context_test::run_command;
using context_test::shell_quote;
using context_test::TempDir;

const std::string kEdge = ZENDRA_EDGE_DIST;
const std::string kFixture = ZENDRA_FIXTURE_DIST;
const std::string kGenerator = ZENDRA_CONTEXT_GEN;

// GoogleTest makes a new fixture for each test: the folder is walked at run time, while the table
// holds what was embedded at build time.
class EdgeCases : public ::testing::Test {
 protected:
  context::EmbeddedAssetTable table{context::generated::edge_case_assets()};
  std::map<std::string, fs::path> files = context_test::files_below(kEdge);
};

// Equal counts plus a hit for each file on disk show that the table has no extra entry, given
// unique paths, which the next test checks.
TEST_F(EdgeCases, EveryOddFileRoundTrips) {
  // Without this an empty folder would pass, since the loop over the files would compare nothing.
  ASSERT_GT(files.size(), 200u);
  ASSERT_EQ(table.entries().size(), files.size());
  for (const char* odd : {"/empty.txt", "/with space.js", "/quote\"and\\back?.css", "/ünïcödé.json",
                          "/nested/deeper/still/page.html", "/large.txt", "/bulk/file-0.txt", "/bulk/file-199.txt"}) {
    EXPECT_EQ(files.count(odd), 1u) << odd << " was not made by the build";
  }
  for (const auto& [path, file] : files) {
    const auto bytes = table.get(path);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_bytes(file)) << path;
  }
  EXPECT_TRUE(table.get("/empty.txt")->empty());
  // The large, repetitive file is stored much smaller than it is.
  const context::EmbeddedAsset* large = table.find("/large.txt");
  ASSERT_NE(large, nullptr);
  // Asks for less than a twentieth: 100000 plain bytes must be stored in under 5000. Multiplying
  // avoids the rounding of an integer division.
  EXPECT_LT(large->stored.size() * 20, large->plain_size);
}

// A perfect hash is free of collisions only for the keys it was built from. Any other string can
// still land on a used slot, so a lookup has to compare the whole path. "/with%20space.js" shows
// that find does not decode escapes; serve_asset does.
TEST_F(EdgeCases, ThePerfectHashMapRejectsNearMisses) {
  for (const char* miss :
       {"/bulk/file-200.txt", "/bulk/file-00.txt", "/bulk/File-1.txt", "/bulk/file-1.txt/", "/bulk/file-1.tx",
        "/with%20space.js", "/With space.js", "/EMPTY.TXT", "/nested", "/index.html", "/", ""}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
  }
  // Entries are sorted, and no two share a path.
  for (std::size_t i = 1; i < table.entries().size(); ++i) {
    EXPECT_LT(table.entries()[i - 1].path, table.entries()[i].path);
  }
}

TEST_F(EdgeCases, ServingDecodesAndFallsBack) {
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  // A request without an extension may name a page or a folder's index: "/about" gives
  // "/about.html", "/docs" gives "/docs/index.html". The escape %3F becomes a question mark that
  // belongs to the file name and starts no query. UPPER.PNG keeps its case in the path but still
  // gets image/png.
  const Case cases[] = {
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/nested/deeper/still/page", "/nested/deeper/still/page.html", "text/html"},
      {"/with%20space.js", "/with space.js", "text/javascript"},
      {"/quote%22and%5Cback%3F.css", "/quote\"and\\back?.css", "text/css"},
      {"/%C3%BCn%C3%AFc%C3%B6d%C3%A9.json", "/ünïcödé.json", "application/json"},
      {"/UPPER.PNG", "/UPPER.PNG", "image/png"},
      {"/module.mjs", "/module.mjs", "text/javascript"},
      {"/empty.txt", "/empty.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    const context::ServedAsset served = context::serve_asset(table, c.request);
    EXPECT_EQ(served.status, 200) << c.request;
    EXPECT_EQ(served.asset_path, c.served) << c.request;
    EXPECT_EQ(served.mime_type, c.mime) << c.request;
    EXPECT_EQ(served.body, read_bytes(files.at(c.served))) << c.request;
  }
  // This folder has no start page, so an unknown path finds nothing.
  for (const char* request : {"/", "/settings", "/nested", "/bad%zz"}) {
    const context::ServedAsset served = context::serve_asset(table, request);
    EXPECT_EQ(served.status, 404) << request;
    EXPECT_TRUE(served.asset_path.empty());
  }
}

// python3 hashes the files on disk, so the expected values do not depend on the code under test.
// Multisets also show a hash that is listed twice.
TEST_F(EdgeCases, ScriptHashesCoverJsAndMjsOnly) {
  const auto oracle = context_test::python_hash_sources(files);
  std::multiset<std::string> want;
  for (const auto& [path, source] : oracle) {
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
      want.insert(source);
    }
  }
  // The two are "/with space.js" and "/module.mjs". The fixed count also catches a python3 that
  // did not run, which leaves the oracle empty.
  EXPECT_EQ(want.size(), 2u);
  std::multiset<std::string> got;
  for (const auto& h : table.script_hashes("/")) {
    got.insert(std::string(h.source));
  }
  EXPECT_EQ(got, want);
}

// Runs the generator; returns its exit status and what it printed.
context_test::CommandResult generate(const std::string& args) {
  // run_command captures standard output only, so error messages are merged into it for the cases
  // to search. args reaches the shell as it is; the caller quotes what needs it.
  return run_command(shell_quote(kGenerator) + " " + args + " 2>&1");
}

std::string gen_args(const fs::path& dist, const fs::path& out, const std::string& extra = "") {
  return "--dist " + shell_quote(dist.string()) + " --out " + shell_quote(out.string()) + " --symbol assets " + extra;
}

TEST(Generator, BadInputEndsWithAMessageAndNoOutput) {
  TempDir tmp;
  const fs::path dist = tmp.path() / "dist";
  fs::create_directories(dist);
  context_test::write_bytes(dist / "index.html", "<p>x</p>");
  const fs::path out = tmp.path() / "out.cpp";
  struct Case {
    const char* name;
    std::string favicon;  // empty: no favicon file
    std::string args;
    std::string message;
  };
  const std::string png16 = run_command("convert -size 16x16 xc:red PNG32:-").out;
  const std::string png32 = run_command("convert -size 32x32 xc:red PNG32:-").out;
  // An empty favicon means no file in the cases below, so a convert that printed nothing would
  // turn the wrong-size case into a missing-icon one.
  ASSERT_FALSE(png16.empty());
  // Half a PNG still starts with the right signature, so it must fail in decoding instead. Quality
  // 12 is refused while the last test here uses 11, and "5x" must not pass as 5.
  const std::vector<Case> cases = {
      {"missing folder", png32, gen_args(tmp.path() / "nope", out), "does not exist"},
      {"no icon", "", gen_args(dist, out), "favicon-32x32.png is missing"},
      {"not a PNG", "GIF89a not a png at all", gen_args(dist, out), "not a PNG file"},
      {"wrong size", png16, gen_args(dist, out), "the image is 16x16, not 32x32"},
      {"truncated", png32.substr(0, png32.size() / 2), gen_args(dist, out), "cannot decode the default window icon"},
      {"bad quality", png32, gen_args(dist, out, "--quality 12"), "quality"},
      {"quality not a number", png32, gen_args(dist, out, "--quality 5x"), "quality"},
      {"unknown flag", png32, gen_args(dist, out, "--frobnicate 1"), "unknown argument --frobnicate"},
      {"bad symbol", png32, "--dist " + shell_quote(dist.string()) + " --out x.cpp --symbol 'a-b'", "usage"},
  };
  for (const Case& c : cases) {
    // Clears the icon of the case before; removing a file that is not there is no error.
    fs::remove(dist / "favicon-32x32.png");
    if (!c.favicon.empty()) {
      context_test::write_bytes(dist / "favicon-32x32.png", c.favicon);
    }
    const auto result = generate(c.args);
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.out;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << c.name << ": " << result.out;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

// The reference is ImageMagick's reading of the converted file, not of the fixture, so colours
// lost to a palette or to grey do not count as errors.
TEST(Generator, IconDecodesLikeImageMagickWhateverThePngKind) {
  TempDir tmp;
  const fs::path dist = tmp.path() / "dist";
  fs::create_directories(dist);
  const fs::path icon = dist / "favicon-32x32.png";
  const fs::path source = fs::path(kFixture) / "favicon-32x32.png";
  // The fixture's picture saved as other kinds of PNG.
  const std::pair<const char*, const char*> kinds[] = {
      {"RGBA", "PNG32:"},
      {"palette with transparency", "PNG8:"},
      {"RGB without alpha", "-background '#808080' -flatten PNG24:"},
      {"grey with alpha", "-colorspace Gray PNG:"},
      {"16-bit RGBA", "-depth 16 PNG64:"},
      {"interlaced", "-interlace PNG PNG32:"},
  };
  for (const auto& [name, how] : kinds) {
    // how stays unquoted because it may hold several options, and its last part is a format prefix
    // that must join the quoted path into one word, as in PNG8:'/x/icon.png'.
    const std::string cmd = "convert " + shell_quote(source.string()) + " " + how + shell_quote(icon.string());
    ASSERT_EQ(run_command(cmd).status, 0) << name;
    const fs::path dump = tmp.path() / "icon.rgba";
    // Otherwise a run that wrote no dump would be compared with the dump of the kind before.
    fs::remove(dump);
    const auto result =
        generate(gen_args(dist, tmp.path() / "out.cpp", "--quality 1 --dump-icon " + shell_quote(dump.string())));
    ASSERT_EQ(result.status, 0) << name << ": " << result.out;
    const std::vector<std::uint8_t> got = read_bytes(dump);
    const std::string want = context_test::convert_rgba(icon);
    ASSERT_EQ(want.size(), 4096u) << name;
    EXPECT_EQ(std::string(got.begin(), got.end()), want) << name;
  }
}

TEST(Generator, OutputIsDeterministicAndRewrittenOnlyWhenItChanges) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a.cpp";
  const fs::path b = tmp.path() / "b.cpp";
  // The two runs differ only in the output path, so equal bytes show that the path does not end up
  // in the output.
  ASSERT_EQ(generate(gen_args(kFixture, a, "--quality 4")).status, 0);
  ASSERT_EQ(generate(gen_args(kFixture, b, "--quality 4")).status, 0);
  EXPECT_EQ(read_bytes(a), read_bytes(b));

  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  ASSERT_EQ(generate(gen_args(kFixture, a, "--quality 4")).status, 0);
  struct stat after {};
  ASSERT_EQ(::stat(a.c_str(), &after), 0);
  // A new file renamed over the old one would have another inode, so the same number shows that
  // a.cpp was not swapped.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged output was replaced";
  EXPECT_FALSE(fs::exists(a.string() + ".tmp"));

  ASSERT_EQ(generate(gen_args(kFixture, a, "--quality 11")).status, 0);
  // b still holds the quality 4 output, so it stands for what a held before the rewrite.
  EXPECT_NE(read_bytes(a), read_bytes(b));
}

}  // namespace
