// The update check end to end against a loopback server, with keys and
// signatures made by minisign and packages made by tar.
#include "app/updater/updater.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/testing/update_test_support.hpp"
#include "platform/testing/test_support.hpp"

namespace app {
namespace {
namespace fs = std::filesystem;
using platform::testing::TempDir;
using namespace app::testing;
using namespace std::chrono_literals;

// One console line together with the stream it went to: error is true for console.err. The
// defaulted equality lets a test compare a whole vector at once, so text, stream and order must
// all match.
struct Line {
  bool error;
  std::string text;
  bool operator==(const Line&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Line. Without it a failed comparison would show the raw bytes of the struct.
void PrintTo(const Line& l, std::ostream* os) { *os << (l.error ? "stderr: " : "stdout: ") << l.text; }

// Runs check_for_updates against real files, a real key and a loopback server, and records what
// the program would show or do: console lines, emitted events, dialogs and restarts. GoogleTest
// builds a new fixture for each test, so state carries over only between runs inside one test.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MinisignKey::make(dir_.path(), "release");
    install_ = dir_.path() / "installed";
    staging_ = dir_.path() / "staging";
    fs::create_directories(install_);
    fs::create_directories(staging_);
    write_file(install_ / "zendra-desktop", "old desktop");
    write_file(install_ / "zendra", "old broker");
    // The padding takes the package well past 20000 bytes, so the 4096-byte limit of a later test
    // really cuts it off, and gives the progress report something to count.
    write_file(staging_ / "zendra-desktop", "#!/bin/sh\n# new desktop\n" + std::string(20000, '#') + "\n");
    write_file(staging_ / "zendra", "#!/bin/sh\n# new broker\n");
    // The same archive is used in two forms: the returned bytes are what the server sends, and the
    // file at package_file_ is what gets signed. They must stay identical or no offered package
    // would verify.
    package_ = make_tar(staging_, {"zendra-desktop", "zendra"});
    package_file_ = staging_ / "package.tar";

    app_.handle = handle_;
    // The string views are copied into owned strings before the callback returns. Tests read the
    // recorded vectors without the lock, which holds because they do so only after the check has
    // run to its end.
    app_.emit_json = [this](std::string_view event, std::string_view json) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::string(json));
    };
    app_.console.out = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({false, std::string(line)});
    };
    app_.console.err = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({true, std::string(line)});
    };
    // Returns an error text instead of replacing the process, so the check carries on to its last
    // line, "Failed to restart: the test does not restart", and the test can look at the path it
    // was given.
    app_.restart = [this](const fs::path& exe) {
      restarted_.push_back(exe);
      return std::string("the test does not restart");
    };
    // The updater fills in the placeholders itself. With linux and x86_64 the path becomes exactly
    // kManifest, the address under which the tests serve the manifest; change one and the other
    // must follow.
    app_.updater.endpoints = {server_.url("/zendraapp/desktop/{{target}}_{{arch}}/latest.json")};
    app_.updater.pubkey = key_.context_form();
    app_.updater.install_dir = install_;
    // The loopback server speaks plain http, which Updater::build refuses unless this is set.
    app_.updater.allow_loopback_http = true;
  }

  // The documented trusted comment of a release of this program.
  static std::string release_of(const std::string& version, const std::string& target = "linux",
                                const std::string& arch = "x86_64") {
    // For version 0.2.0 with the defaults this gives "zendra-release version=0.2.0 target=linux
    // arch=x86_64". The updater compares these fields with the manifest and with the platform it
    // runs on.
    return "zendra-release version=" + version + " target=" + target + " arch=" + arch;
  }

  // Serves a manifest offering `version` with the package signed by
  // `signer` (the release key when null) with the trusted comment `signed_as`
  // (the release of `version` when empty).
  void offer(const std::string& version, const MinisignKey* signer = nullptr, bool chunked = false,
             std::string signed_as = "") {
    // Because empty means the default here, a signature without a release comment cannot be made
    // through this method; the test that needs one builds its own manifest.
    if (signed_as.empty()) signed_as = release_of(version);
    nlohmann::json manifest = {{"version", version},
                               {"url", server_.url("/releases/package.tar")},
                               {"signature", (signer ? *signer : key_).sign(package_file_, signed_as)},
                               {"notes", "Fixes"},
                               {"pub_date", "2026-12-01T00:00:00Z"}};
    // What is served later for a path takes over from what was there. The tables rely on this:
    // they call offer first and then replace just the manifest or just the package.
    server_.serve(kManifest, {manifest.dump()});
    // A chunked reply announces no length, so the updater cannot know the total in advance.
    server_.serve("/releases/package.tar", {package_, 200, chunked, 8});
  }

  // A fresh start for the next run of a table: no lines, and a new handle
  // that answers its first dialog with `answer`.
  void start_over(bool answer = false) {
    // Events, restarts and the server's request counts are kept, so tests that call this several
    // times compare those with the sum over all their runs.
    lines_.clear();
    handle_ = std::make_shared<RecordingAppHandle>();
    if (answer) handle_->answer_next_dialog(true);
    // The program must be handed the new handle as well, or its dialogs would go to the old one
    // while the test looks at an empty list.
    app_.handle = handle_;
  }

  // The updater of the fixture's settings and the update its check found.
  std::pair<Updater, AvailableUpdate> checked_update() const {
    // Works on the updater directly, past check_for_updates, so it writes no console line and
    // opens no dialog.
    auto updater = Updater::build(app_.updater).value();
    auto checked = updater.check().value();
    // Throws because the ASSERT macros can be used only in functions that return void.
    if (!checked) throw std::runtime_error("the check found no update");
    return {std::move(updater), std::move(*checked)};
  }

  // Directory iteration has no fixed order, hence the sort. Comparing all the names also catches a
  // lock or temporary file left behind, which comparing the contents of the two programs would
  // miss.
  std::vector<std::string> installed_names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(install_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs one whole check on the calling thread and returns when no work is left. The io_context is
  // local, so app_.runtime is good only during the call and has to be set again for each run.
  void run(bool show_dialogs) {
    boost::asio::io_context io;
    app_.runtime = io.get_executor();
    boost::asio::co_spawn(io, check_for_updates(app_, show_dialogs), [](std::exception_ptr e) {
      // An exception that leaves the coroutine arrives here; rethrowing it sends it out of
      // io.run() and so into the test, where GoogleTest reports it.
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }

  std::vector<std::string> dialog_titles() const {
    std::vector<std::string> out;
    for (auto& d : handle_->dialogs()) out.push_back(d.title);
    return out;
  }
  // Compares with the contents written in SetUp. It says nothing of extra files, so tests pair it
  // with installed_names where those matter.
  bool unchanged() const {
    return read_file(install_ / "zendra-desktop") == "old desktop" && read_file(install_ / "zendra") == "old broker";
  }

  // The endpoint of SetUp after its placeholders are filled in for linux and x86_64.
  static constexpr const char* kManifest = "/zendraapp/desktop/linux_x86_64/latest.json";
  TempDir dir_;
  FileServer server_;
  MinisignKey key_;
  fs::path install_, staging_, package_file_;
  std::string package_;
  std::shared_ptr<RecordingAppHandle> handle_ = std::make_shared<RecordingAppHandle>();
  DesktopApp app_;
  std::mutex mutex_;
  std::vector<Line> lines_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<fs::path> restarted_;
};

TEST_F(UpdateCheck, NoNewerVersionIsNoUpdate) {
  // Equal, older, pre-release of the running one and unreadable versions
  // are all "no update": a replayed old manifest never downgrades.
  for (const char* version : {"0.1.0", "0.0.9", "0.1.0-rc.1", "banana", "v0.2.0"}) {
    SCOPED_TRACE(version);
    // Each version is signed as itself, so a mismatch between manifest and signature cannot be
    // what stops the update.
    offer(version);
    start_over();
    run(true);
    EXPECT_EQ(lines_, (std::vector<Line>{{false, "No updates available"}}));
    ASSERT_EQ(handle_->dialogs().size(), 1u);
    EXPECT_EQ(handle_->dialogs()[0],
              (MessageDialog{"No Updates Available", "You're running the latest version (v0.1.0).", DialogKind::Info,
                             DialogButtons::Ok}));
  }
  // The start-up check says it on the console only.
  start_over();
  run(false);
  EXPECT_EQ(lines_, (std::vector<Line>{{false, "No updates available"}}));
  EXPECT_TRUE(handle_->dialogs().empty());
  // Counted over all six runs of this test.
  EXPECT_EQ(server_.requests_for("/releases/package.tar"), 0u);
  EXPECT_TRUE(unchanged());
}

TEST_F(UpdateCheck, AFailedCheckIsReportedWithADialogOnlyForTheMenu) {
  // Nothing is served at the manifest's address: 404.
  run(false);
  const std::string error =
      "Failed to check for updates: " + server_.url(kManifest) + " answered the manifest request with HTTP status 404";
  EXPECT_EQ(lines_, (std::vector<Line>{{true, error}}));
  EXPECT_TRUE(handle_->dialogs().empty());

  // The handle is kept because the first run opened no dialog, so the single one expected below
  // must come from the second run.
  lines_.clear();
  run(true);
  EXPECT_EQ(lines_, (std::vector<Line>{{true, error}}));
  EXPECT_EQ(handle_->dialogs(),
            (std::vector<MessageDialog>{{"Update Check Error", error, DialogKind::Error, DialogButtons::Ok}}));
}

TEST_F(UpdateCheck, AnOversizedManifestIsACheckFailure) {
  app_.updater.manifest_limit = 1024;
  // Leading spaces are valid JSON whitespace, so these 2050 bytes would parse. Only the size, over
  // the limit of 1024, can make the check fail.
  server_.serve(kManifest, {std::string(2048, ' ') + "{}"});
  run(true);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            (Line{true, "Failed to check for updates: the manifest is larger than the limit of 1024 bytes"}));
  EXPECT_EQ(dialog_titles(), (std::vector<std::string>{"Update Check Error"}));
  // Without an announced length the cap holds as the bytes arrive.
  lines_.clear();
  server_.serve(kManifest, {std::string(2048, ' ') + "{}", 200, true, 4});
  run(false);
  EXPECT_EQ(
      lines_,
      (std::vector<Line>{{true, "Failed to check for updates: the manifest is larger than the limit of 1024 bytes"}}));
}

TEST_F(UpdateCheck, AnUpdaterThatCannotBeBuiltEndsSilently) {
  for (auto change : std::vector<std::function<void(UpdaterSettings&)>>{
           [](UpdaterSettings& s) { s.endpoints.clear(); },
           [](UpdaterSettings& s) { s.pubkey = "not a key"; },
           [](UpdaterSettings& s) { s.allow_loopback_http = false; },  // plain http refused
           [](UpdaterSettings& s) { s.endpoints = {"ftp://example.org/latest.json"}; },
       }) {
    // Each change breaks one setting, and the copy puts the good ones back before the next. The
    // copied callbacks and handle still record into this fixture, so the expectations after the
    // loop cover all four runs.
    DesktopApp saved = app_;
    change(app_.updater);
    run(true);
    app_ = saved;
  }
  // Nothing is reported even though the runs asked for dialogs, and no request is sent: the
  // settings are refused before anything is fetched.
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(handle_->dialogs().empty());
  EXPECT_EQ(server_.requests_for(kManifest), 0u);
}

TEST_F(UpdateCheck, ADeclinedUpdateDownloadsNothing) {
  offer("0.2.0");
  handle_->answer_next_dialog(false);
  run(false);  // the start-up check too offers an update it found
  // show_dialogs decides only about the "No Updates Available" and "Update Check Error" dialogs.
  // The question whether to install is asked in either case.
  EXPECT_EQ(lines_, (std::vector<Line>{{false, "Update available: 0.1.0 -> 0.2.0"}, {false, "User declined update"}}));
  EXPECT_EQ(
      handle_->dialogs(),
      (std::vector<MessageDialog>{{"Update Available", "Update v0.2.0 is available. Would you like to install it now?",
                                   DialogKind::Info, DialogButtons::YesNo}}));
  EXPECT_EQ(server_.requests_for("/releases/package.tar"), 0u);
  EXPECT_TRUE(unchanged());
}

TEST_F(UpdateCheck, AnAcceptedUpdateIsVerifiedInstalledAndRestartedInto) {
  offer("0.2.0");
  // Two answers are queued, the first for "Update Available" and the second for "Update Complete".
  handle_->answer_next_dialog(true);
  handle_->answer_next_dialog(true);
  run(false);
  EXPECT_EQ(read_file(install_ / "zendra-desktop"), read_file(staging_ / "zendra-desktop"));
  EXPECT_EQ(read_file(install_ / "zendra"), read_file(staging_ / "zendra"));
  // The restart goes to the desktop program in the install directory, not to the executable that
  // is running, which here is the test itself.
  EXPECT_EQ(restarted_, (std::vector<fs::path>{install_ / "zendra-desktop"}));
  EXPECT_EQ(dialog_titles(), (std::vector<std::string>{"Update Available", "Update Complete"}));
  EXPECT_EQ(handle_->dialogs()[1].message,
            "Update downloaded and installed successfully. The application will restart to apply the update.");

  // The lines: progress by the 5-point rule, ending at exactly 100 %.
  const std::string total = std::to_string(package_.size());
  // Two opening lines and four closing ones are the least there can be. Checking this first keeps
  // the indexing below within the vector.
  ASSERT_GE(lines_.size(), 6u);
  EXPECT_EQ(lines_[0], (Line{false, "Update available: 0.1.0 -> 0.2.0"}));
  EXPECT_EQ(lines_[1], (Line{false, "User confirmed update, downloading and installing..."}));
  // Progress lines start at index 2 and each has one event, in the same order, so line i belongs
  // to event i - 2.
  std::size_t i = 2;
  int last = 0;
  for (; lines_[i].text.rfind("Download progress: ", 0) == 0; ++i) {
    // The prefix is 19 characters long, and stoi stops at the percent sign: "Download progress:
    // 40% (" gives 40.
    int percentage = std::stoi(lines_[i].text.substr(19));
    // After 12 the next report must be at least 17. Only 100 may come sooner, as in 97 followed by
    // 100, so that the end is always shown.
    EXPECT_TRUE(percentage == 100 || percentage >= last + 5) << lines_[i].text;
    last = percentage;
    ASSERT_EQ(events_.size() > i - 2, true);
    nlohmann::json payload = nlohmann::json::parse(events_[i - 2].second);
    EXPECT_EQ(events_[i - 2].first, "update-download-progress");
    EXPECT_EQ(payload["percentage"], percentage);
    EXPECT_EQ(payload["total"], package_.size());
    EXPECT_EQ(lines_[i].text, "Download progress: " + std::to_string(percentage) + "% (" +
                                  payload["downloaded"].dump() + "/" + total + ")");
    // Checks the raw text because parsing loses the order of the members. A default nlohmann
    // object sorts its keys, which would put "downloaded" before "percentage".
    EXPECT_EQ(events_[i - 2].second.substr(0, 14), R"({"percentage":)");  // members in their order
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(lines_[i - 1].text, "Download progress: 100% (" + total + "/" + total + ")");
  // No event was emitted without a progress line beside it.
  EXPECT_EQ(events_.size(), i - 2);
  const std::vector<Line> tail(lines_.begin() + static_cast<long>(i), lines_.end());
  EXPECT_EQ(tail, (std::vector<Line>{{false, "Update download completed, installing..."},
                                     {false, "Update installed successfully, preparing to restart..."},
                                     {false, "Restarting application..."},
                                     {true, "Failed to restart: the test does not restart"}}));
}

TEST_F(UpdateCheck, WithoutATotalEveryChunkIsCountedAndNothingEmitted) {
  offer("0.2.0", nullptr, /*chunked=*/true);
  handle_->answer_next_dialog(true);
  handle_->answer_next_dialog(true);
  run(true);
  EXPECT_TRUE(events_.empty());
  std::vector<std::string> counted;
  for (auto& l : lines_)
    if (l.text.rfind("Downloaded: ", 0) == 0) counted.push_back(l.text);
  ASSERT_FALSE(counted.empty());
  // The last count equals the package size, so the lines carry a running total and not the size of
  // each chunk.
  EXPECT_EQ(counted.back(), "Downloaded: " + std::to_string(package_.size()) + " bytes");
  EXPECT_EQ(restarted_.size(), 1u);
  EXPECT_EQ(read_file(install_ / "zendra"), read_file(staging_ / "zendra"));
}

TEST_F(UpdateCheck, APackageThatFailsVerificationChangesNothing) {
  // arrange changes the server or the settings and runs before start_over, which touches neither.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered",
       [&] {
         offer("0.2.0");
         std::string bad = package_;
         // Flips one bit beyond the first 512-byte tar header block. The length stays the same, so
         // no size check can notice and the signature has to.
         bad[600] ^= 1;
         server_.serve("/releases/package.tar", {bad});
       },
       "the package's signature does not verify"},
      {"oversized",
       [&] {
         offer("0.2.0");
         app_.updater.package_limit = 4096;
       },
       "the package is larger than the limit of 4096 bytes"},
      {"too slow",
       [&] {
         offer("0.2.0");
         app_.updater.package_timeout = std::chrono::milliseconds(300);
         server_.serve("/releases/package.tar", {package_, 200, false, 8, /*stall=*/true});
       },
       "the package did not arrive within 300 ms from " + server_.url("/releases/package.tar")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    start_over(true);
    // The failure of an accepted install opens a dialog even in a run without show_dialogs, since
    // the user has just asked for it.
    run(false);
    EXPECT_EQ(lines_.back(), (Line{true, "Failed to download and install update: " + c.error}));
    EXPECT_EQ(handle_->dialogs().back(), (MessageDialog{"Update Error", "Failed to install update: " + c.error,
                                                        DialogKind::Error, DialogButtons::Ok}));
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(restarted_.empty());
    // Puts the default limits back, so that the small limit of one case cannot cause the failure
    // of the next.
    app_.updater.package_limit = UpdaterSettings{}.package_limit;
    app_.updater.package_timeout = UpdaterSettings{}.package_timeout;
  }
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"zendra", "zendra-desktop"}));
}

// The manifest is not signed; the trusted comment of the package's
// signature is, and names the release's version, target and arch. A release
// it does not describe as the offered version of this program is never
// offered: the check fails, saying which, and nothing is downloaded.
TEST_F(UpdateCheck, OnlyAReleaseSignedAsTheOfferedVersionOfThisProgramIsOffered) {
  // A second valid key pair. Its signature carries the right release comment, so the key is all
  // that differs in the last case.
  auto other = MinisignKey::make(dir_.path(), "other");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an old release offered as a new one", [&] { offer("0.3.0", nullptr, false, release_of("0.0.9")); },
       "the release is signed as version 0.0.9, but the manifest offers 0.3.0"},
      {"another newer version", [&] { offer("0.3.0", nullptr, false, release_of("0.2.0")); },
       "the release is signed as version 0.2.0, but the manifest offers 0.3.0"},
      {"another target", [&] { offer("0.2.0", nullptr, false, release_of("0.2.0", "windows")); },
       "the release is signed for windows x86_64, but this program runs on linux x86_64"},
      {"another arch", [&] { offer("0.2.0", nullptr, false, release_of("0.2.0", "linux", "aarch64")); },
       "the release is signed for linux aarch64, but this program runs on linux x86_64"},
      {"minisign's own trusted comment",
       [&] {
         // offer puts the package on the server, then the manifest is replaced by one whose
         // signature was made with an empty comment, which offer would have turned into a release
         // comment.
         offer("0.2.0");
         nlohmann::json manifest = {{"version", "0.2.0"},
                                    {"url", server_.url("/releases/package.tar")},
                                    {"signature", key_.sign(package_file_, "")}};
         server_.serve(kManifest, {manifest.dump()});
       },
       "does not describe a release"},
      {"a trusted comment changed after signing",
       [&] {
         offer("0.3.0", nullptr, false, release_of("0.0.9"));
         std::string signature = key_.sign(package_file_, release_of("0.0.9"));
         // Both texts are 13 characters long. The comment now names the offered version, but
         // minisign signs the trusted comment too, so the edited one no longer matches its
         // signature.
         signature.replace(signature.find("version=0.0.9"), 13, "version=0.3.0");
         nlohmann::json manifest = {
             {"version", "0.3.0"}, {"url", server_.url("/releases/package.tar")}, {"signature", signature}};
         server_.serve(kManifest, {manifest.dump()});
       },
       "the signature's trusted comment does not verify"},
      {"another key", [&] { offer("0.2.0", &other); },
       "the package was signed with another key than the configured one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The queued yes is there in case a release is wrongly offered: it would then be accepted and
    // downloaded, and the request count after the loop would show it.
    start_over(true);
    run(true);
    // A single line means that "Update available" was never printed.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].error);
    EXPECT_EQ(lines_[0].text.rfind("Failed to check for updates: ", 0), 0u) << lines_[0].text;
    EXPECT_NE(lines_[0].text.find(c.error), std::string::npos) << lines_[0].text;
    ASSERT_EQ(dialog_titles(), (std::vector<std::string>{"Update Check Error"}));
    EXPECT_EQ(handle_->dialogs()[0].message, lines_[0].text);
  }
  EXPECT_EQ(server_.requests_for("/releases/package.tar"), 0u);
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"zendra", "zendra-desktop"}));
}

// The install checks the signed release again before it writes anything,
// whoever hands it the update.
TEST_F(UpdateCheck, TheInstallRefusesAReleaseSignedAsAnotherVersion) {
  offer("0.2.0");
  auto [updater, forged] = checked_update();
  // The release key signs the right file, so the signature itself is valid. Only its version,
  // 0.0.9, disagrees with the 0.2.0 that the update still carries from the check.
  forged.signature = key_.sign(package_file_, release_of("0.0.9"));
  auto installed = updater.download_and_install(forged, {}, {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "the release is signed as version 0.0.9, but the manifest offers 0.2.0");
  EXPECT_EQ(server_.requests_for("/releases/package.tar"), 0u);
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"zendra", "zendra-desktop"}));
}

// Two checks may both offer the update; the install that comes second while
// the first runs writes nothing and says so, and the first installs.
TEST_F(UpdateCheck, ASecondInstallWhileOneRunsWritesNothingAndSaysSo) {
  offer("0.2.0");
  const auto checked = checked_update();
  const Updater& updater = checked.first;
  const AvailableUpdate& update = checked.second;
  // The two promises fix the order of the threads: the first install reports that it is
  // downloading, then waits in its progress callback until the second has been refused.
  std::promise<void> downloading;
  std::promise<void> second_done;
  auto second_finished = second_done.get_future().share();
  // Starts as an error, so the test cannot pass on a result the thread never wrote.
  common::Result<void> first_result = common::unexpected(common::Error{"not run"});
  std::thread first([&] {
    bool waited = false;
    first_result = updater.download_and_install(update,
                                                [&](std::uint64_t, std::optional<std::uint64_t>) {
                                                  // The callback runs for each chunk, but a promise
                                                  // may be set only once; a second set_value would
                                                  // throw. Later chunks therefore return at once.
                                                  if (std::exchange(waited, true)) return;
                                                  downloading.set_value();
                                                  second_finished.wait();
                                                },
                                                {});
  });
  downloading.get_future().wait();
  // Taken while the first install is held in mid-download, so it shows the lock file that exists
  // only while an install runs.
  const auto during = installed_names();

  handle_->answer_next_dialog(true);
  run(true);
  // The first install can finish only after this. Its result may be read only after the join,
  // which makes the thread's write visible here.
  second_done.set_value();
  first.join();

  const std::string error = "another update is being installed";
  // These lines come from the second attempt alone, as the first called the updater directly with
  // its own callback.
  EXPECT_EQ(lines_, (std::vector<Line>{{false, "Update available: 0.1.0 -> 0.2.0"},
                                       {false, "User confirmed update, downloading and installing..."},
                                       {true, "Failed to download and install update: " + error}}));
  EXPECT_EQ(handle_->dialogs().back(), (MessageDialog{"Update Error", "Failed to install update: " + error,
                                                      DialogKind::Error, DialogButtons::Ok}));
  EXPECT_EQ(during, (std::vector<std::string>{".zendra-update.lock", "zendra", "zendra-desktop"}));
  // The one request is the first install's: the second was refused before it fetched the package.
  EXPECT_EQ(server_.requests_for("/releases/package.tar"), 1u);
  EXPECT_TRUE(restarted_.empty());
  ASSERT_TRUE(first_result) << first_result.error().text();
  EXPECT_EQ(read_file(install_ / "zendra-desktop"), read_file(staging_ / "zendra-desktop"));
  EXPECT_EQ(read_file(install_ / "zendra"), read_file(staging_ / "zendra"));
  EXPECT_EQ(installed_names(), (std::vector<std::string>{"zendra", "zendra-desktop"}));
}

// The running version stays 0.1.0 until the restart, which fails here as it
// may for a user; a second "Update Available" dialog, open since before the
// install, leads to the same state. An older release, validly signed and
// newer than the running one, offered next, must not go over the one this
// run installed: the install refuses it before it fetches or writes
// anything. A newer one still installs.
TEST_F(UpdateCheck, AnOlderReleaseNeverGoesOverTheOneThisRunInstalled) {
  offer("0.3.0");
  start_over(true);
  run(true);
  ASSERT_EQ(dialog_titles(), (std::vector<std::string>{"Update Available", "Update Complete"}));
  ASSERT_EQ(restarted_.size(), 1u);
  auto as_the_install_left_it = [&] {
    return read_file(install_ / "zendra-desktop") == read_file(staging_ / "zendra-desktop") &&
           read_file(install_ / "zendra") == read_file(staging_ / "zendra") &&
           installed_names() == std::vector<std::string>{"zendra", "zendra-desktop"};
  };
  ASSERT_TRUE(as_the_install_left_it());

  // 0.2.0, a package of its own signed as the release it is.
  const fs::path older = dir_.path() / "older";
  fs::create_directories(older);
  // The contents differ from those in staging_, so an install of 0.2.0 would show in
  // as_the_install_left_it.
  write_file(older / "zendra-desktop", "#!/bin/sh\n# 0.2.0 desktop\n");
  write_file(older / "zendra", "#!/bin/sh\n# 0.2.0 broker\n");
  const std::string older_package = make_tar(older, {"zendra-desktop", "zendra"});
  // Built by hand because offer signs package_file_. The package has an address of its own, so its
  // requests are counted apart from those of 0.3.0.
  nlohmann::json manifest = {{"version", "0.2.0"},
                             {"url", server_.url("/releases/package-0.2.0.tar")},
                             {"signature", key_.sign(older / "package.tar", release_of("0.2.0"))}};
  server_.serve(kManifest, {manifest.dump()});
  server_.serve("/releases/package-0.2.0.tar", {older_package});
  start_over(true);
  run(true);
  const std::string error =
      "the signed version 0.2.0 is not newer than version 0.3.0, which was installed in this run; restart the "
      "application to run it";
  // The check still offers 0.2.0, since it compares with the running 0.1.0. The refusal comes from
  // the install, after the user has agreed.
  EXPECT_EQ(lines_, (std::vector<Line>{{false, "Update available: 0.1.0 -> 0.2.0"},
                                       {false, "User confirmed update, downloading and installing..."},
                                       {true, "Failed to download and install update: " + error}}));
  EXPECT_EQ(handle_->dialogs(),
            (std::vector<MessageDialog>{
                {"Update Available", "Update v0.2.0 is available. Would you like to install it now?", DialogKind::Info,
                 DialogButtons::YesNo},
                {"Update Error", "Failed to install update: " + error, DialogKind::Error, DialogButtons::Ok}}));
  EXPECT_EQ(server_.requests_for("/releases/package-0.2.0.tar"), 0u);
  EXPECT_EQ(server_.requests_for("/releases/package.tar"), 1u);
  EXPECT_EQ(restarted_.size(), 1u);
  EXPECT_TRUE(as_the_install_left_it());

  offer("0.4.0");
  start_over(true);
  run(true);
  EXPECT_EQ(dialog_titles(), (std::vector<std::string>{"Update Available", "Update Complete"}));
  // 0.4.0 has the same package bytes as 0.3.0, so the files cannot show that it was installed. The
  // second request and the second restart do.
  EXPECT_EQ(server_.requests_for("/releases/package.tar"), 2u);
  EXPECT_EQ(restarted_.size(), 2u);
  EXPECT_TRUE(as_the_install_left_it());
}

// Answers no dialog until told to, so a test can see what is open at once.
class HoldingHandle final : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
  void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) override {
    std::unique_lock lock(mutex_);
    titles_.push_back(dialog.title);
    if (!holding_) {
      // The lock is released before the callback runs, because the callback may resume a check
      // that opens another dialog and would then wait for this same mutex.
      lock.unlock();
      answered(answer_);
      return;
    }
    held_.push_back(std::move(answered));
    opened_.notify_all();
  }
  // Whether `count` dialogs are open within `limit`.
  bool wait_open(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so dialogs opened before the call count too. The
    // result is false if the limit passes first.
    return opened_.wait_for(lock, limit, [&] { return held_.size() >= count; });
  }
  // Answers the open dialogs, and every later one, with `answer`.
  void answer_all(bool answer) {
    std::vector<std::function<void(bool)>> held;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      answer_ = answer;
      // The callbacks are taken out under the lock and called after it is released. A dialog
      // opened meanwhile finds holding_ false and is answered at once, so none is left waiting.
      held.swap(held_);
    }
    for (auto& h : held) h(answer);
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool holding_ = true;
  bool answer_ = false;
  std::vector<std::string> titles_;
  std::vector<std::function<void(bool)>> held_;
};

TEST_F(UpdateCheck, TwoChecksWaitForTheirDialogsWithoutHoldingTheThread) {
  offer("0.2.0");
  auto holding = std::make_shared<HoldingHandle>();
  app_.handle = holding;
  boost::asio::io_context io;  // run by one thread alone
  app_.runtime = io.get_executor();
  // With one thread for both checks, a check that blocked it while its dialog was open would keep
  // the other from starting, and the second dialog would never appear.
  for (bool show : {false, true})
    boost::asio::co_spawn(io, check_for_updates(app_, show), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  std::thread runtime([&io] { io.run(); });
  // Stored and not asserted here: the dialogs must be answered and the thread joined first, since
  // destroying a std::thread that is still joinable ends the process.
  const bool both_open = holding->wait_open(2, 10s);
  holding->answer_all(false);
  runtime.join();
  EXPECT_TRUE(both_open);
  // Counted, because the lines of the two checks may interleave in more than one order.
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), Line{false, "User declined update"}), 2);
  EXPECT_TRUE(unchanged());
}

TEST_F(UpdateCheck, ASlowTransferIsCutOffAtItsLimit) {
  app_.updater.manifest_timeout = 300ms;
  // A server that accepts and never answers.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one. The io_context is never run: the kernel completes
  // connections to a listening socket by itself, so the client connects and then waits for a
  // reply.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  app_.updater.endpoints = {"http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/latest.json"};
  run(false);
  ASSERT_EQ(lines_.size(), 1u);
  // Only the start of the message is compared, as the port in the address changes from run to run.
  EXPECT_EQ(lines_[0].text.rfind("Failed to check for updates: the manifest did not arrive within 300 ms", 0), 0u)
      << lines_[0].text;
}

}  // namespace
}  // namespace app
