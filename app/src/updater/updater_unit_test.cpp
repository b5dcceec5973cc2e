// The updater's parts without a network: the progress rule, signatures
// made by minisign and the release their trusted comment describes, the
// package reader, the install with its lock, journal and recovery, and the
// restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/testing/stub_http_server.hpp"
#include "app/testing/update_test_support.hpp"
#include "app/updater/updater.hpp"
#include "common/log.hpp"
#include "fetch.hpp"
#include "install.hpp"
#include "minisign.hpp"
#include "package.hpp"
#include "platform/testing/test_support.hpp"
#include "release.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using platform::testing::TempDir;
using namespace app::testing;
using updater::InstallStep;

// check_url takes the permission for plain http as its second argument, and each address is judged
// once with it and once without. An https address passes both times, a loopback http address
// passes only with the permission, and the remaining rows fail both times, so the permission
// widens the rule for loopback alone.
TEST(UpdateAddress, PlainHttpOnlyForALoopbackAddressAndOnlyWhenAllowed) {
  struct Case {
    const char* url;
    bool allowed_with_seam;
    bool allowed_without;
  };
  const Case cases[] = {
      {"https://downloads.example.org/latest.json", true, true},
      {"http://127.0.0.1:8080/latest.json", true, false},
      {"http://127.8.9.10/latest.json", true, false},
      {"http://localhost/latest.json", true, false},
      {"http://[::1]:8080/latest.json", true, false},
      // Names that only look like loopback are names like any other.
      {"http://127.0.0.1.example.org/latest.json", false, false},
      {"http://127.evil.example/latest.json", false, false},
      {"http://localhost.example.org/latest.json", false, false},
      {"http://[::2]/latest.json", false, false},
      {"http://downloads.example.org/latest.json", false, false},
      {"ftp://127.0.0.1/latest.json", false, false},
      {"file:///etc/passwd", false, false},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    // The streamed address names the failing row, and because these are EXPECT checks, one wrong
    // row does not hide the ones after it.
    EXPECT_EQ(static_cast<bool>(updater::check_url(c.url, true)), c.allowed_with_seam) << c.url;
    EXPECT_EQ(static_cast<bool>(updater::check_url(c.url, false)), c.allowed_without) << c.url;
  }
  // The refusal quotes the address in full. Its wording is the same rule about HTTPS even though
  // this call allows loopback http, because the host is not a loopback one.
  EXPECT_EQ(updater::check_url("http://127.0.0.1.example.org/x", true).error().text(),
            "refusing http://127.0.0.1.example.org/x: updates are fetched over HTTPS only");
}

// Every loopback address that may be fetched over plain http bypasses a
// proxy named in the environment, not only 127.0.0.1. The proxy is a port
// nothing listens on, so a fetch through it fails, as the one of another
// host shows.
TEST(UpdateAddress, LoopbackNeverGoesThroughAProxy) {
  FileServer server("127.0.0.2");
  server.serve("/latest.json", {"{}"});
  const std::uint16_t port = closed_port();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  // Both variables are needed: the first fetch below uses http and the second https, and each
  // scheme has its own proxy variable.
  platform::testing::ScopedEnv http_proxy("http_proxy", proxy);
  platform::testing::ScopedEnv https_proxy("https_proxy", proxy);
  const updater::FetchLimits limits{1024, std::chrono::seconds(10), true, "manifest"};
  auto body = updater::fetch(server.url("/latest.json"), limits);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "{}");
  // This is the control for the fetch above. Its error has to name the proxy's own port, which
  // shows that the variables are honoured, so the first fetch succeeded because it bypassed the
  // proxy and not because the proxy was ignored. The request ends at the closed local port.
  auto proxied = updater::fetch("https://downloads.example.org/latest.json", limits);
  ASSERT_FALSE(proxied);
  EXPECT_NE(proxied.error().text().find("127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << proxied.error().text();
}

// Takes running totals, as they are easier to read in a test, and feeds on_chunk the differences:
// {3, 7, 12} becomes chunks of 3, 4 and 5. The totals must not decrease, because the subtraction
// is unsigned and would wrap to a huge chunk.
std::vector<int> reported(std::initializer_list<std::uint64_t> downloaded_after, std::uint64_t total) {
  DownloadProgress progress;
  std::vector<int> out;
  std::uint64_t before = 0;
  for (auto d : downloaded_after) {
    // on_chunk returns an empty optional for a chunk that is not worth a report, so the result
    // holds the reported percentages alone, in order.
    if (auto r = progress.on_chunk(d - before, total)) out.push_back(r->percentage);
    before = d;
  }
  return out;
}

TEST(DownloadProgress, ReportsEveryFivePointsAndExactlyOneHundred) {
  // The distance is measured from the last reported value, not from multiples of five: 3 is too
  // close to 0, 7 is reported, 12 is exactly five further, 14 is only two further, and 100 is
  // reported.
  EXPECT_EQ(reported({3, 7, 12, 14, 100}, 100), (std::vector<int>{7, 12, 100}));
  // 100 is reported although it is only four points past 96, so a finished download does not stay
  // at 96 on screen. 99 is neither five points further nor the end, so it is dropped.
  EXPECT_EQ(reported({96, 99, 100}, 100), (std::vector<int>{96, 100}));
  // Past the announced total the percentage goes on, held at 255.
  EXPECT_EQ(reported({100, 104, 105, 251, 300, 1000}, 100), (std::vector<int>{100, 105, 251}));
  // Truncated toward zero: 4.99 % is 4, not 5.
  EXPECT_EQ(reported({499, 500}, 10000), (std::vector<int>{5}));
  // A zero total: nothing downloaded is not a number (0), anything else 255.
  EXPECT_EQ(reported({0, 1}, 0), (std::vector<int>{255}));

  // Without a total there is no percentage to compare, so the five point rule cannot hold a chunk
  // back and both calls report. The byte count still adds up: 10, then 10 + 5 = 15.
  DownloadProgress unknown;
  auto first = unknown.on_chunk(10, std::nullopt);
  auto second = unknown.on_chunk(5, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->downloaded, 10u);
  EXPECT_EQ(second->downloaded, 15u);
  EXPECT_FALSE(second->total);
}

// Gives each test a fresh folder with two key pairs and one file to sign. The second pair exists
// so that a well-formed key which did not make the signature can be tried.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MinisignKey::make(dir_.path(), "release");
    other_ = MinisignKey::make(dir_.path(), "other");
    file_ = dir_.path() / "package.tar";
    // verify_file is given the contents and not a path, so the tests repeat this text literally.
    // It has to match there byte for byte, without a line end.
    write_file(file_, "the package bytes");
  }
  TempDir dir_;
  MinisignKey key_;
  MinisignKey other_;
  fs::path file_;
};

TEST_F(Signatures, MinisignsPrehashedSignatureVerifiesInEveryKeyForm) {
  auto sig = key_.sign(file_);
  std::string pub_file = read_file(key_.public_file);
  // Drops the first line of the public key file, its untrusted comment, and keeps the line with
  // the key. The line end after the key stays in, so verify_file has to accept that too.
  std::string key_line = pub_file.substr(pub_file.find('\n') + 1);
  for (const std::string& form : {key_.context_form(), pub_file, key_line}) {
    auto ok = updater::verify_file(form, sig, "the package bytes");
    // The message is evaluated only when the check fails, so error() is not asked of a successful
    // result. The same holds for the other checks here that print error() after a success was
    // expected.
    EXPECT_TRUE(ok) << ok.error().text();
  }
}

TEST_F(Signatures, EveryTamperingIsRefused) {
  // The trusted comment is given explicitly so that the test knows which text to alter further
  // down.
  auto sig = key_.sign(file_, "timestamp:1 file:package.tar");
  auto pub = key_.context_form();
  struct Case {
    std::string name, pub, sig, file, error;
  };
  std::string changed_comment = sig;
  // Both texts are 11 characters long, so a single digit changes and the layout of the signature
  // stays intact. The refusal must then come from the cryptographic check and not from the parser.
  changed_comment.replace(changed_comment.find("timestamp:1"), 11, "timestamp:2");
  // Each row spoils one of the three inputs and keeps the other two valid, so the expected error
  // can be pinned to that input. In the row with the changed trusted comment the signature over
  // the file is still good; minisign covers the comment with a second signature, which has to be
  // checked as well.
  const std::vector<Case> cases = {
      {"changed file", pub, sig, "the package bytez", "the package's signature does not verify"},
      {"another key", other_.context_form(), sig, "the package bytes",
       "the package was signed with another key than the configured one"},
      {"changed trusted comment", pub, changed_comment, "the package bytes",
       "the signature's trusted comment does not verify"},
      {"legacy form", pub, key_.sign(file_, "release", true), "the package bytes",
       "the signature is not of the prehashed (ED) kind"},
      {"not a signature", pub, "hello", "the package bytes", "the signature is not a minisign signature"},
      {"not a key", "aGVsbG8=", sig, "the package bytes", "the update public key is not a minisign Ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto r = updater::verify_file(c.pub, c.sig, c.file);
    // ASSERT and not EXPECT, because the next line reads error(), which a successful result does
    // not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

// minisign signs every byte of the trusted comment's line but its line end,
// trailing spaces and tabs included, and so does the check; a file with CR
// LF line ends verifies as well.
TEST_F(Signatures, TheTrustedCommentLosesOnlyItsLineEnd) {
  auto sig = key_.sign(file_, "release \t ");
  // Checks the premise first: if signing had trimmed the blanks, the comparisons below would pass
  // or fail for the wrong reason.
  ASSERT_NE(sig.find("trusted comment: release \t \n"), std::string::npos) << sig;
  auto parsed = updater::parse_signature(sig);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->trusted_comment, "release \t ");
  std::string crlf;
  // Turns each line feed into CR LF. Both branches build a std::string because the conditional
  // operator needs one common type.
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& form : {sig, crlf}) {
    auto ok = updater::verify_file(key_.context_form(), form, "the package bytes");
    EXPECT_TRUE(ok) << ok.error().text();
  }
}

// Covers both directions of the format: a release written as a comment, and a comment read back
// into its three fields. The version may carry a pre-release and a build part, so hyphens, dots
// and plus signs are legal in it.
TEST(SignedRelease, OnlyTheOneFormDescribesARelease) {
  updater::SignedRelease release{"0.2.0", "linux", "x86_64"};
  EXPECT_EQ(updater::release_comment(release), "zendra-release version=0.2.0 target=linux arch=x86_64");
  auto parsed = updater::parse_release_comment("zendra-release version=1.0.0-rc.1+b.7 target=linux arch=x86_64");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->version, "1.0.0-rc.1+b.7");
  EXPECT_EQ(parsed->target, "linux");
  EXPECT_EQ(parsed->arch, "x86_64");
  // After the first three rows, each text is a valid comment with one change: a missing, swapped,
  // extra or empty field, a doubled, trailing or leading space, a quote inside a value, or a
  // longer first word. The parser therefore has to match the whole line and cannot just search for
  // the keys.
  for (const char* refused : {
           "timestamp:1700000000\tfile:zendra-0.2.0.tar\thashed",
           "release",
           "",
           "zendra-release version=0.2.0 target=linux",
           "zendra-release version=0.2.0 arch=x86_64 target=linux",
           "zendra-release  version=0.2.0 target=linux arch=x86_64",
           "zendra-release version=0.2.0 target=linux arch=x86_64 ",
           " zendra-release version=0.2.0 target=linux arch=x86_64",
           "zendra-release version=0.2.0 target=linux arch=x86_64 notes=x",
           "zendra-release version= target=linux arch=x86_64",
           "zendra-release version=0.2.0 target=lin\"ux arch=x86_64",
           "zendra-releases version=0.2.0 target=linux arch=x86_64",
       }) {
    auto r = updater::parse_release_comment(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().text(), "the signature's trusted comment \"" + std::string(refused) +
                                    "\" does not describe a release (\"zendra-release version=... target=... "
                                    "arch=...\")");
  }
}

TEST(SignedRelease, TheManifestMustOfferTheSignedVersionForThisProgram) {
  // The fields are the target, the architecture and the running version. The signed release must
  // match the first two and be newer than the third.
  const updater::ReleaseRule rule{"linux", "x86_64", "0.1.0"};
  struct Case {
    updater::SignedRelease signed_as;
    const char* offered;
    const char* error;  // empty: accepted
  };
  // The second row is both older than the running 0.1.0 and different from the offer, and the
  // error is about the offer, so that comparison comes first. It stops a manifest from announcing
  // 0.3.0 while delivering a genuinely signed 0.0.9. The third row shows that the versions are
  // compared as exact text: a build suffix makes them differ, although semantic versioning ignores
  // it when ordering.
  const Case cases[] = {
      {{"0.2.0", "linux", "x86_64"}, "0.2.0", ""},
      {{"0.0.9", "linux", "x86_64"}, "0.3.0", "the release is signed as version 0.0.9, but the manifest offers 0.3.0"},
      {{"0.2.0", "linux", "x86_64"},
       "0.2.0+build.1",
       "the release is signed as version 0.2.0, but the manifest offers 0.2.0+build.1"},
      {{"0.2.0", "windows", "x86_64"},
       "0.2.0",
       "the release is signed for windows x86_64, but this program runs on linux x86_64"},
      {{"0.2.0", "linux", "aarch64"},
       "0.2.0",
       "the release is signed for linux aarch64, but this program runs on linux x86_64"},
      {{"0.1.0", "linux", "x86_64"}, "0.1.0", "the signed version 0.1.0 is not newer than the running version 0.1.0"},
      {{"0.0.9", "linux", "x86_64"}, "0.0.9", "the signed version 0.0.9 is not newer than the running version 0.1.0"},
  };
  for (const auto& c : cases) {
    auto r = updater::check_release(c.signed_as, c.offered, rule);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.offered << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The running version stays the same until the restart; an install is
// also refused a version that is not newer than one this run installed.
TEST(SignedRelease, AnInstallMustBeNewerThanTheOneThisRunInstalled) {
  EXPECT_TRUE(updater::check_newer_than_installed({"0.4.0", "linux", "x86_64"}, "0.3.0"));
  // Equal counts as not newer, and so does 0.3.0-rc.1, since a pre-release sorts before its final
  // version.
  for (const char* version : {"0.3.0", "0.2.0", "0.3.0-rc.1"}) {
    auto r = updater::check_newer_than_installed({version, "linux", "x86_64"}, "0.3.0");
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(r.error().text(), "the signed version " + std::string(version) +
                                    " is not newer than version 0.3.0, which was installed in this run; restart the "
                                    "application to run it");
  }
}

// The two files differ in one word of their text, so a reader that swapped the desktop and the
// broker would be noticed.
class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "zendra-desktop", "#!/bin/sh\necho new desktop\n");
    write_file(dir_.path() / "zendra", "#!/bin/sh\necho new broker\n");
  }
  TempDir dir_;
};

TEST_F(Package, TheTwoExecutablesAreFoundInTarsOwnFormats) {
  // The two formats mark their headers with different magic bytes, and a package may come in
  // either one.
  for (const char* format : {"ustar", "gnu"}) {
    std::string archive = make_tar(dir_.path(), {"zendra", "zendra-desktop"}, format);
    auto entries = updater::read_package(archive);
    ASSERT_TRUE(entries) << format << ": " << entries.error().text();
    // read_package returns positions within the archive and not copies, so the archive has to be
    // kept as long as the entries are used. The size is the file's real length, without the zeros
    // that pad it to a 512 byte block.
    EXPECT_EQ(archive.substr(entries->desktop.offset, entries->desktop.size), "#!/bin/sh\necho new desktop\n");
    EXPECT_EQ(archive.substr(entries->broker.offset, entries->broker.size), "#!/bin/sh\necho new broker\n");
  }
}

TEST_F(Package, AnythingButTheTwoNamedFilesIsRefused) {
  fs::create_directory(dir_.path() / "bin");
  write_file(dir_.path() / "bin" / "zendra", "x");
  fs::create_symlink("zendra", dir_.path() / "link");
  write_file(dir_.path() / "extra", "x");
  const std::string prefix = "the update package is not a valid archive: ";
  struct Case {
    std::vector<std::string> names;
    std::string error;
  };
  // The link and the folder are refused for their type although their names are unexpected too, so
  // the type is examined before the name. The row with bin/zendra shows that the full path counts
  // and not just its last part.
  const std::vector<Case> cases = {
      {{"zendra"}, "it lacks zendra-desktop"},
      {{"zendra-desktop"}, "it lacks zendra"},
      {{"zendra", "zendra-desktop", "extra"},
       "unexpected entry \"extra\" (only zendra-desktop and zendra belong in it)"},
      {{"zendra-desktop", "bin/zendra"},
       "unexpected entry \"bin/zendra\" (only zendra-desktop and zendra belong in it)"},
      {{"zendra", "zendra-desktop", "link"}, "entry \"link\" is not a regular file"},
      {{"bin"}, "entry \"bin/\" is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = updater::read_package(make_tar(dir_.path(), c.names));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), prefix + c.error);
  }
  std::string good = make_tar(dir_.path(), {"zendra", "zendra-desktop"});
  std::string bad_sum = good;
  // The first byte belongs to the entry's name, and the header's checksum covers it. The error
  // speaks of the checksum and not of an unexpected entry, so a header is verified before its name
  // is used.
  bad_sum[0] = 'Z';
  std::string not_tar = "just some text";
  // Tar works in 512 byte blocks. 700 bytes hold the first header and 188 bytes of the block after
  // it: the 26 byte script is complete, but its padding is not, and that counts as truncated. Four
  // blocks hold both entries in full but no end marker, so the reader looks for another header and
  // finds none. 1024 zero bytes are just the end marker, which makes a valid but empty archive.
  for (const auto& [bytes, error] :
       std::vector<std::pair<std::string, std::string>>{{bad_sum, "a header's checksum is wrong"},
                                                        {good.substr(0, 700), "entry \"zendra\" is truncated"},
                                                        {good.substr(0, 512 * 4), "it ends inside a header"},
                                                        {not_tar, "it ends inside a header"},
                                                        {std::string(1024, '\0'), "it lacks zendra-desktop"}}) {
    auto r = updater::read_package(bytes);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().text(), prefix + error);
  }
}

TEST(Journal, TheBytesOfTheFormat) {
  // The three names are the staged desktop, the staged broker and the backup of the old broker, in
  // the order in which they are written.
  const updater::Journal journal{".zendra-update.desktop.a1B2c3", ".zendra-update.broker.d4E5f6",
                                 ".zendra-update.backup.0123456789abcdef"};
  const std::string bytes =
      "zendra-update-journal 1\n"
      "desktop .zendra-update.desktop.a1B2c3\n"
      "broker .zendra-update.broker.d4E5f6\n"
      "backup .zendra-update.backup.0123456789abcdef\n";
  EXPECT_EQ(updater::encode_journal(journal), bytes);
  EXPECT_EQ(updater::decode_journal(bytes).value(), journal);
  // A journal without a backup writes "-" in its place, so the line is present in every journal,
  // and reading it gives an empty name again.
  const updater::Journal first{".zendra-update.desktop.a", ".zendra-update.broker.b", ""};
  EXPECT_EQ(updater::encode_journal(first),
            "zendra-update-journal 1\ndesktop .zendra-update.desktop.a\nbroker .zendra-update.broker.b\nbackup -\n");
  EXPECT_EQ(updater::decode_journal(updater::encode_journal(first)).value(), first);
}

// Recovery acts on the names it reads, so a journal is accepted whole or not at all. A missing
// last line end is refused because it is what a write cut short leaves. One name used for both
// files is refused, and so is the bare prefix with nothing after it.
TEST(Journal, ADamagedJournalNamesNothing) {
  // Names outside our temporaries (a path, the executables, the lock) and
  // every break of the form.
  for (const char* text : {
           "",
           "zendra-update-journal 1\ndesktop .zendra-update.d\nbroker .zendra-update.b\n",
           "zendra-update-journal 2\ndesktop .zendra-update.d\nbroker .zendra-update.b\nbackup -\n",
           "zendra-update-journal 1\ndesktop .zendra-update.d\nbroker .zendra-update.b\nbackup -",
           "zendra-update-journal 1\ndesktop .zendra-update.d\nbroker .zendra-update.b\nbackup -\nmore\n",
           "zendra-update-journal 1\nbroker .zendra-update.b\ndesktop .zendra-update.d\nbackup -\n",
           "zendra-update-journal 1\ndesktop ../zendra-desktop\nbroker .zendra-update.b\nbackup -\n",
           "zendra-update-journal 1\ndesktop .zendra-update.d\nbroker zendra\nbackup -\n",
           "zendra-update-journal 1\ndesktop .zendra-update.d\nbroker .zendra-update.b\nbackup /etc/passwd\n",
           "zendra-update-journal 1\ndesktop .zendra-update.d/x\nbroker .zendra-update.b\nbackup -\n",
           "zendra-update-journal 1\ndesktop .zendra-update.lock\nbroker .zendra-update.b\nbackup -\n",
           "zendra-update-journal 1\ndesktop .zendra-update.d\nbroker .zendra-update.d\nbackup -\n",
           "zendra-update-journal 1\ndesktop .zendra-update.\nbroker .zendra-update.b\nbackup -\n",
       }) {
    auto r = updater::decode_journal(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "the update journal is damaged");
  }
}

// Runs real installs in a scratch folder and judges them by two things: what the installed
// programs print, and which names are left in the folder. The step hook lets a test fail or kill
// an install at a chosen point.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "bin";
    fs::create_directory(folder_);
    reset();
  }
  // The old pair alone in the folder.
  void reset() {
    // The iterator lists names with a leading dot too, so journals, backups and staged files of an
    // earlier round are removed along with the programs.
    for (auto& e : fs::directory_iterator(folder_)) fs::remove(e.path());
    write_file(folder_ / "zendra-desktop", "#!/bin/sh\necho old\n");
    write_file(folder_ / "zendra", "#!/bin/sh\necho old\n");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    // A directory lists its entries in no fixed order, so they are sorted to be comparable with
    // pair_.
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the two installed programs say when they are run: "old", "new", or
  // both answers when they differ.
  std::string release() const {
    auto desktop = program_output({(folder_ / "zendra-desktop").string()});
    auto broker = program_output({(folder_ / "zendra").string()});
    // program_output gives the exit status first and the output second. A program that is damaged
    // or not executable ends up here.
    if (desktop.first != 0 || broker.first != 0) return "does not run";
    if (desktop.second != broker.second) return "desktop " + desktop.second + " beside broker " + broker.second;
    // Cuts off the line end that echo adds.
    return desktop.second.substr(0, desktop.second.size() - 1);
  }
  // Installs the new pair from a package file made in the folder.
  common::Result<void> install(const updater::StepHook& hook = {}) {
    // The lock comes first and the package file is made under it. Locals are destroyed in reverse
    // order, so the package file goes while the lock is still held. A failure in any of these
    // steps returns its error from here at once.
    ZENDRA_TRY_ASSIGN(auto lock, updater::InstallLock::acquire(folder_));
    ZENDRA_TRY_ASSIGN(auto package, updater::PackageFile::create(lock));
    const std::string desktop = "#!/bin/sh\necho new\n";
    // The long line of # is a comment to the shell, so both scripts print the same, but their
    // sizes differ and mixed up offsets or sizes would show.
    const std::string broker = "#!/bin/sh\necho new\n" + std::string(5000, '#') + "\n";
    ZENDRA_TRY(package.append(desktop + broker));
    // No tar is involved: the two scripts lie end to end and the entries are written by hand. The
    // desktop takes bytes 0 to 18, and the broker starts at 19 and is 5020 bytes long.
    updater::PackageEntries entries{{0, desktop.size()}, {desktop.size(), broker.size()}};
    return updater::install_package(lock, package, entries, hook);
  }
  // Runs `body` in a child that it may kill; whether the child was killed.
  static bool killed_in_child(const std::function<void()>& body) {
    // A separate process is needed because a kill must skip every destructor, as a real crash
    // does. A child that survives its body leaves through _exit, so it does not run the test
    // program's own cleanup or delete the folder the parent still uses.
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = 0;
    // True only when SIGKILL ended the child. A body that ran to its end without reaching the
    // chosen step gives false.
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // A hook is told of each step once it is done; returning true lets the install go on. SIGKILL
  // cannot be caught, so nothing after the raise runs in that process.
  static updater::StepHook kill_at(InstallStep step) {
    return [step](InstallStep now) {
      if (now == step) ::raise(SIGKILL);
      return true;
    };
  }

  TempDir dir_;
  fs::path folder_;
  // Kept in sorted order, as names() returns it.
  const std::vector<std::string> pair_{"zendra", "zendra-desktop"};
};

TEST_F(Install, ReplacesBothExecutablesAndLeavesNothingBehind) {
  auto r = install();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(release(), "new");
  // The package entries carry only an offset and a size, so the installer has to set the mode
  // itself. The mask leaves the special bits out of the comparison.
  EXPECT_EQ(fs::status(folder_ / "zendra").permissions() & fs::perms(0777), fs::perms(0755));
  EXPECT_EQ(names(), pair_);
}

TEST_F(Install, AFailedDesktopRenameRollsTheBrokerBack) {
  // Returning false makes the install carry on as if its next operation had failed with "Operation
  // not permitted". At this step the new broker is already in place and the desktop is still old,
  // so the old broker has to be brought back.
  auto r = install([](InstallStep step) { return step != InstallStep::BrokerReplaced; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot replace " + (folder_ / "zendra-desktop").string() +
                                  ": Operation not permitted; the previous version was kept");
  EXPECT_EQ(release(), "old");
  EXPECT_EQ(names(), pair_);
}

TEST_F(Install, AFolderWeCannotWriteIsSaidSoAndLeftAlone) {
  // Root may write anywhere, so the attempt runs as an unprivileged user in
  // a child process.
  fs::permissions(dir_.path(), fs::perms(0755));
  // Without write permission no file can be created or renamed in the folder, while it can still
  // be listed and entered. The parent folder was opened up first so that the unprivileged user can
  // reach this one.
  fs::permissions(folder_, fs::perms(0555));
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group. Status 2 tells a failed switch apart from a wrong error, which is 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto r = install();
    bool said = !r && r.error().text().find("cannot be written by this user") != std::string::npos &&
                r.error().text().find(folder_.string()) != std::string::npos;
    ::_exit(said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Write permission is restored before the status is judged, so that the folder can be emptied
  // even if a check below ends the test.
  fs::permissions(folder_, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(release(), "old");
  EXPECT_EQ(names(), pair_);
}

// One install at a time: the lock keeps out a second one of this process
// (a flock belongs to its open file, not to the process) and one of
// another process; once let go, it can be taken again.
TEST_F(Install, TheLockAdmitsOneInstallAtATime) {
  {
    auto held = updater::InstallLock::acquire(folder_);
    ASSERT_TRUE(held) << held.error().text();
    auto second = updater::InstallLock::acquire(folder_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "another update is being installed");
    // The child inherits the open file behind `held`, but its own acquire opens the lock file anew
    // and is refused. Leaving through _exit runs no destructor and closes just the child's copy,
    // so the parent's lock survives, as the install below confirms.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto other = updater::InstallLock::acquire(folder_);
      ::_exit(!other && other.error().text() == "another update is being installed" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "another update is being installed");
    EXPECT_EQ(release(), "old");
  }
  // Letting go of the lock also removes its file, since only the two programs remain.
  EXPECT_EQ(names(), pair_);
  EXPECT_TRUE(updater::InstallLock::acquire(folder_));
}

// The install is killed after each of its steps, and the next start's
// recovery, itself killed after each of its steps before it runs whole,
// leaves the old pair before the commit and the new pair after it, and
// nothing else; both programs run.
TEST_F(Install, AKillAtAnyStepLeavesAMatchingPairAtTheNextStart) {
  struct Case {
    InstallStep killed_after;
    const char* release;
    const char* logged;  // by the start-up recovery that runs whole; empty: nothing
  };
  // The desktop rename is the commit point. Before the journal exists no program has been touched,
  // so recovery just deletes temporaries. With a journal and the old desktop it rolls the broker
  // back; with the new desktop it finishes. Once the journal is gone there is nothing left to
  // report.
  const Case cases[] = {
      {InstallStep::DesktopStaged, "old", "Removed what an interrupted update left behind"},
      {InstallStep::BrokerStaged, "old", "Removed what an interrupted update left behind"},
      {InstallStep::BrokerBackedUp, "old", "Removed what an interrupted update left behind"},
      {InstallStep::Journaled, "old", "Rolled back an interrupted update"},
      {InstallStep::BrokerReplaced, "old", "Rolled back an interrupted update"},
      {InstallStep::DesktopReplaced, "new", "Finished an interrupted update"},
      {InstallStep::BackupRemoved, "new", "Finished an interrupted update"},
      {InstallStep::JournalRemoved, "new", ""},
      {InstallStep::Cleaned, "new", ""},
  };
  // nullopt lets the first recovery run whole. The others cut it short, which checks that a
  // recovery can be repeated from wherever it stopped.
  const std::optional<InstallStep> recovery_kills[] = {std::nullopt, InstallStep::BrokerRestored,
                                                       InstallStep::BackupRemoved, InstallStep::JournalRemoved,
                                                       InstallStep::Cleaned};
  for (const auto& c : cases) {
    for (const auto& recovery_kill : recovery_kills) {
      SCOPED_TRACE(std::string("install killed after ") + std::string(updater::install_step_name(c.killed_after)) +
                   ", recovery killed after " +
                   (recovery_kill ? std::string(updater::install_step_name(*recovery_kill)) : "none"));
      reset();
      // Asserted, because an install that was not killed would leave the new pair and the rest of
      // the round would test nothing.
      ASSERT_TRUE(killed_in_child([&] { (void)install(kill_at(c.killed_after)); }));
      if (recovery_kill) {
        // The result is ignored on purpose: not every recovery reaches every step. One that
        // finishes a committed install has no broker to restore, so that child ends normally.
        killed_in_child([&] {
          auto lock = updater::InstallLock::acquire(folder_);
          if (lock) (void)updater::recover_install(*lock, kill_at(*recovery_kill));
        });
      }
      common::log::CaptureSink log;
      recover_interrupted_update(folder_);
      EXPECT_EQ(release(), c.release);
      EXPECT_EQ(names(), pair_);
      // After a killed recovery the message depends on how much work was left, so the log is
      // compared only when this recovery was the first.
      if (!recovery_kill) {
        std::vector<std::string> messages;
        for (const auto& e : log.events())
          if (e.target == "app_lib::updater") messages.push_back(e.message);
        // An empty text means that no message at all is expected, which is not the same as one
        // empty message.
        EXPECT_EQ(messages, *c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
      }
    }
  }
}

// An install undoes an interrupted one before it backs up the pair, so
// its own roll-back restores the old release, not the half-installed one.
TEST_F(Install, TheNextInstallUndoesAnInterruptedOneFirst) {
  // Leaves the new broker beside the old desktop, with the journal still there. If the next
  // install backed up that state, its own roll-back would put the new broker back and release()
  // would report two different answers.
  ASSERT_TRUE(killed_in_child([&] { (void)install(kill_at(InstallStep::BrokerReplaced)); }));
  auto failed = install([](InstallStep step) { return step != InstallStep::BrokerReplaced; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(release(), "old");
  EXPECT_EQ(names(), pair_);
  // Here the journal is written but neither program has been replaced, and the install that
  // follows has to get past it and succeed.
  ASSERT_TRUE(killed_in_child([&] { (void)install(kill_at(InstallStep::Journaled)); }));
  auto r = install();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(release(), "new");
  EXPECT_EQ(names(), pair_);
}

TEST_F(Install, ADamagedJournalLeavesTheFolderAsItIs) {
  // The text names a program itself and lacks its last two lines. Acting on any part of it could
  // touch the installed desktop.
  write_file(folder_ / ".zendra-update.journal", "zendra-update-journal 1\ndesktop zendra\n", fs::perms(0600));
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the update journal " + (folder_ / ".zendra-update.journal").string() +
                                  " is damaged; the program's folder is left as it is");
  EXPECT_EQ(release(), "old");
  // The journal stays and no staged file or lock has been added, so the install stopped before it
  // wrote anything lasting.
  EXPECT_EQ(names(), (std::vector<std::string>{".zendra-update.journal", "zendra", "zendra-desktop"}));
}

// The earlier updater renamed zendra-desktop first, under fixed names; the
// release that brings the recovery is installed by it, so its leftovers
// are mended too.
TEST_F(Install, LeftoversOfTheEarlierUpdaterAreFinishedOrRemoved) {
  const std::string fresh = "#!/bin/sh\necho new\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* release;
  };
  // In the first case the desktop is already new, so the way forward is to put the waiting broker
  // in place. In the third the desktop's .update file is missing as well, but
  // .zendra-desktop.previous is still the same file as zendra-desktop, so nothing was replaced.
  // Judging by the missing file alone would put a new broker beside an old desktop.
  const Case cases[] = {
      {"killed between its two renames",
       [&] {
         // A hard link is a second name for the same file. The later rename replaces only the
         // entry zendra-desktop, so the old program stays reachable under the .previous name.
         fs::create_hard_link(folder_ / "zendra-desktop", folder_ / ".zendra-desktop.previous");
         fs::create_hard_link(folder_ / "zendra", folder_ / ".zendra.previous");
         write_file(folder_ / ".zendra-desktop.update", fresh);
         write_file(folder_ / ".zendra.update", fresh);
         fs::rename(folder_ / ".zendra-desktop.update", folder_ / "zendra-desktop");
       },
       "new"},
      {"killed before its first rename",
       [&] {
         write_file(folder_ / ".zendra-desktop.update", fresh);
         write_file(folder_ / ".zendra.update", fresh);
         fs::create_hard_link(folder_ / "zendra-desktop", folder_ / ".zendra-desktop.previous");
       },
       "old"},
      {"killed while it removed its files after a failure",
       [&] {
         write_file(folder_ / ".zendra.update", fresh);
         fs::create_hard_link(folder_ / "zendra-desktop", folder_ / ".zendra-desktop.previous");
         write_file(folder_ / ".zendra-update-probe", "", fs::perms(0600));
       },
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Must follow reset(), which would delete the arranged leftovers.
    c.arrange();
    recover_interrupted_update(folder_);
    EXPECT_EQ(release(), c.release);
    EXPECT_EQ(names(), pair_);
  }
}

TEST(Restart, RunsTheGivenExecutableInPlaceOfThisProcess) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  auto marker = dir.path() / "ran";
  auto exe = dir.path() / "zendra-desktop";
  // The script records the path it was started by and the number of its arguments, so the parent
  // can see what the restarted program received.
  write_file(exe, "#!/bin/sh\necho \"$0 $#\" > '" + marker.string() + "'\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    // On success the call does not return: the script takes over this child and its exit status 0
    // is what the parent sees. Status 3 therefore means that the restart failed. The fork is
    // needed because the test program would otherwise replace itself.
    std::string failure = restart_application(exe);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The new program got this run's arguments (the test's own, after argv[0]).
  auto line = read_file(marker);
  // rfind with position 0 tests for a prefix. The number after the path is left out, because it
  // depends on how the test program was started.
  EXPECT_EQ(line.rfind(exe.string() + " ", 0), 0u) << line;
  // With no such file the call comes back with a description of the failure, so it can be made in
  // this process without a fork.
  EXPECT_NE(restart_application(dir.path() / "missing"), "");
}

}  // namespace
}  // namespace app
