// The updater against a loopback feed: address policy, caps, redirects and
// the install that replaces a file only with verified bytes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "corvane/shellkit/updater.h"
#include "corvane/shellkit/updater_install.h"
#include "corvane/test/eventually.h"
#include "corvane/test/temp_dir.h"
#include "support/loopback_http_server.h"
#include "support/test_signing_key.h"
#include "support/without_dac_override.h"

using namespace corvane;
using namespace corvane::shellkit;
using corvane::test::eventually;
using corvane::test::HttpAnswer;
using corvane::test::LoopbackHttpServer;
using corvane::test::TempDir;
using corvane::test::TestSigningKey;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

std::string feed_json(const std::string& version, const std::string& url,
                      const std::string& minisig) {
  return R"({"version":")" + version + R"(","released":"2026-12-01","packages":{"linux-x86_64":)" +
         R"({"url":")" + url + R"(","minisig":")" + corvane::test::base64(minisig) + R"("}}})";
}

}  // namespace

TEST(UpdaterAddresses, HttpsOnlyAndPlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/updates/latest.json", true},
      {"http://127.0.0.1:8080/updates/latest.json", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"https://user:secret@updates.example.com/x", true},
      {"http://127.9.9.9/x", false},
      {"http://user@127.0.0.1/x", false},
      {"http://127.0.0.1:1@10.9.9.9:8099/x", false},
      {"http://updates.example.com/updates/latest.json", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_download_address(c.url).is_ok(), c.allowed) << c.url;
  EXPECT_EQ(url_for_messages("https://user:secret@host.example/dl/pkg?token=abc#frag"),
            "host.example/dl/pkg");
}

TEST(UpdaterBuild, FailsWithoutAUsableEndpointOrKey) {
  TestSigningKey key;
  struct Case {
    const char* name;
    UpdaterSettings settings;
    bool builds;
  };
  const Case cases[] = {
      {"good", {{"https://u.example/updates/latest.json"}, key.updater_pubkey()}, true},
      {"no endpoint", {{}, key.updater_pubkey()}, false},
      {"plain http endpoint",
       {{"http://u.example/updates/latest.json"}, key.updater_pubkey()},
       false},
      {"no key", {{"https://u.example/updates/latest.json"}, ""}, false},
      {"bare key line", {{"https://u.example/updates/latest.json"}, "RWQAAAAAAAAAAAAA"}, false},
  };
  for (const auto& c : cases) {
    auto updater = Updater::build(c.settings, SemVer{0, 1, 0, "alpha.28", ""}, "/tmp/x");
    EXPECT_EQ(updater.is_ok(), c.builds) << c.name << ": " << (updater ? "" : updater.message());
  }
}

TEST(UpdaterDownload, RedirectsAreCheckedAndSizesCapped) {
  LoopbackHttpServer server;
  server.answer("/small", {200, "hello", ""});
  server.answer("/hop", {302, "", server.url("/small")});
  server.answer("/away", {302, "", "http://updates.example.com/pkg"});
  server.answer("/big", {200, std::string(2048, 'b'), ""});
  server.answer("/loop", {302, "", server.url("/loop")});
  DownloadLimits limits{.max_bytes = 1024};

  auto hop = download(server.url("/hop"), limits);
  ASSERT_TRUE(hop) << hop.message();
  EXPECT_EQ(hop->status, 200);
  EXPECT_EQ(std::string(hop->body.begin(), hop->body.end()), "hello");

  auto away = download(server.url("/away"), limits);
  ASSERT_FALSE(away);
  EXPECT_NE(away.message().find("only HTTPS"), std::string::npos) << away.message();

  // Another loopback origin is another origin.
  auto port = server.url("/").substr(std::string("http://127.0.0.1:").size());
  port.resize(port.find('/'));
  server.answer("/elsewhere", {302, "", "http://localhost:" + port + "/small"});
  auto elsewhere = download(server.url("/elsewhere"), limits);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.message().find("same loopback origin"), std::string::npos)
      << elsewhere.message();

  auto big = download(server.url("/big?secret=1"), limits);
  ASSERT_FALSE(big);
  EXPECT_NE(big.message().find("larger than 1024 bytes"), std::string::npos) << big.message();
  EXPECT_EQ(big.message().find("secret"), std::string::npos) << big.message();

  EXPECT_FALSE(download(server.url("/loop"), limits));

  auto missing = download(server.url("/missing"), limits);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(missing->body.empty());
}

// Waits (generously) until the server has been asked for `path`.
bool asked_for(const LoopbackHttpServer& server, const std::string& path) {
  return eventually([&] {
    auto asked = server.requests();
    return std::find(asked.begin(), asked.end(), path) != asked.end();
  });
}

// A transfer that would run for many minutes on its own limits ends on its
// stop: silent before the head, stalled in the body, or trickling at 2 KiB/s.
TEST(UpdaterDownload, AStopAbortsTheTransferWhereverItIs) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::size_t sent_before_stop;  // the transfer is under way once the server sent this much
  };
  const std::string body(1 << 20, 'p');
  const Case cases[] = {
      {"no answer at all", {.body = body, .stall_after = 0}, 0},
      {"stalled in the body", {.body = body, .stall_after = 4096}, 4096},
      {"2 KiB/s", {.body = body, .bytes_per_second = 2048}, 1024},
  };
  DownloadLimits limits{.max_bytes = 2 << 20,
                        .total_timeout = std::chrono::seconds(900),
                        .low_speed_bytes = 1,
                        .low_speed_time = std::chrono::seconds(900)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.answer("/dl/pkg", c.answer);
    std::stop_source stop;
    auto transfer = std::async(std::launch::async, [&] {
      return download(server.url("/dl/pkg?token=secret"), limits, stop.get_token());
    });
    ASSERT_TRUE(asked_for(server, "/dl/pkg?token=secret"));
    ASSERT_TRUE(eventually([&] { return server.bytes_sent() >= c.sent_before_stop; }));
    auto stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the transfer did not end on its stop";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopped_at);
    std::cout << "[ figure ] " << c.name << ": ended " << took.count() << " ms after the stop\n";
    auto result = transfer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), "127.0.0.1:" + std::to_string(server.port()) + "/dl/pkg: stopped");
  }
  // Stopped before it starts: nothing is asked for.
  LoopbackHttpServer server;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(download(server.url("/dl/pkg"), limits, stop.get_token()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdaterInstall, ReplacesByRenameKeepingTheMode) {
  TempDir dir;
  auto exe = dir.path() / "corvane_desktop";
  write(exe, "old", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  ASSERT_TRUE(replace_executable(exe, bytes("new build")));
  EXPECT_EQ(read(exe), "new build");
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, renamed into place
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(UpdaterInstall, UnwritableFolderLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  auto exe = dir.path() / "corvane_desktop";
  write(exe, "old");
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  Status status;
  {
    corvane::test::WithoutDacOverride as_user;
    status = replace_executable(exe, bytes("new"));
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(status);
  EXPECT_EQ(read(exe), "old");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Updater, ChecksDownloadsVerifiesAndInstalls) {
  TestSigningKey key;
  TempDir dir;
  auto exe = dir.path() / "corvane_desktop";
  write(exe, "old build");
  LoopbackHttpServer server;
  const std::string package = "new build";
  server.answer("/dl/pkg", {200, package, ""});
  server.answer(
      "/updates/latest.json",
      {200, feed_json("0.1.0-alpha.29", server.url("/dl/pkg"), key.minisig(package)), ""});
  UpdaterSettings settings{{server.url("/updates/latest.json")}, key.updater_pubkey()};

  auto updater = Updater::build(settings, SemVer{0, 1, 0, "alpha.28", ""}, exe);
  ASSERT_TRUE(updater) << updater.message();
  auto update = updater->check();
  ASSERT_TRUE(update) << update.message();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version.to_string(), "0.1.0-alpha.29");
  ASSERT_TRUE(updater->download_and_install(**update));
  EXPECT_EQ(read(exe), package);

  // The same feed seen from the new version offers nothing.
  auto current = Updater::build(settings, SemVer{0, 1, 0, "alpha.29", ""}, exe);
  ASSERT_TRUE(current);
  auto none = current->check();
  ASSERT_TRUE(none) << none.message();
  EXPECT_FALSE(none->has_value());
}

TEST(Updater, ATamperedPackageIsNeverWritten) {
  TestSigningKey key;
  TempDir dir;
  auto exe = dir.path() / "corvane_desktop";
  write(exe, "old build");
  LoopbackHttpServer server;
  server.answer("/dl/pkg", {200, "new build, tampered", ""});
  UpdaterSettings settings{{server.url("/updates/latest.json")}, key.updater_pubkey()};
  auto updater = Updater::build(settings, SemVer{0, 1, 0, "alpha.28", ""}, exe);
  ASSERT_TRUE(updater);
  AvailableUpdate update{SemVer{0, 1, 0, "alpha.29", ""}, server.url("/dl/pkg"),
                         key.minisig("new build")};
  auto status = updater->download_and_install(update);
  ASSERT_FALSE(status);
  EXPECT_NE(status.message().find("signature"), std::string::npos) << status.message();
  EXPECT_EQ(read(exe), "old build");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// What an install killed during its write left (our temporary name, a regular
// file of ours, no install writing it) goes at the next start; an install
// still writing, a name not quite ours, another executable's and a link stay.
TEST(UpdaterInstall, AStartRemovesWhatAKilledInstallLeftAndNothingElse) {
  auto dir =
      std::filesystem::temp_directory_path() / ("corvane-leftover-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto target = dir / "corvane_desktop";
  auto write = [](const std::filesystem::path& p) { std::ofstream(p) << "bytes"; };
  write(target);
  write(dir / ".corvane_desktop.update-0a1b2c3d4e");  // left by a killed install
  write(dir / ".corvane_desktop.update-busywriter");  // an install writing it now
  int writing = ::open((dir / ".corvane_desktop.update-busywriter").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writing, LOCK_EX), 0);
  write(dir / ".corvane_desktop.update-short");
  write(dir / ".corvane-tunnel.update-0a1b2c3d4e");
  std::filesystem::create_symlink(target, dir / ".corvane_desktop.update-linkedfile");
  EXPECT_EQ(corvane::shellkit::remove_interrupted_installs(target), 1);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".corvane-tunnel.update-0a1b2c3d4e",
                                            ".corvane_desktop.update-busywriter",
                                            ".corvane_desktop.update-linkedfile",
                                            ".corvane_desktop.update-short", "corvane_desktop"}));
  ::close(writing);
  std::filesystem::remove_all(dir);
}

// SIGKILL while an install writes the new build beside the executable, then a
// start: nothing of that install is left, and the executable still runs.
TEST(UpdaterInstall, AnInstallKilledDuringItsWriteLeavesNothingAfterTheNextStart) {
  TempDir dir;
  const fs::path target = dir.path() / "corvane_desktop";
  const std::string old_build = "#!/bin/sh\necho old build\n";
  write(target, old_build);
  const std::string new_build(40 << 20, 'x');
  int created = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(created, 0);
  ASSERT_GE(::inotify_add_watch(created, dir.path().c_str(), IN_CREATE), 0);
  // Killed as soon as its temporary file exists; a round where the install
  // was faster than the kill does not count, and the old build comes back.
  bool killed_while_writing = false;
  for (int round = 0; round < 20 && !killed_while_writing; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      (void)!::nice(19);
      ::_exit(replace_executable(target, bytes(new_build)) ? 0 : 1);
    }
    pollfd event{created, POLLIN, 0};
    ASSERT_EQ(::poll(&event, 1, 60'000), 1);  // a guard against a hang only
    ::kill(child, SIGKILL);
    char events[4096];
    (void)!::read(created, events, sizeof events);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed_while_writing = WIFSIGNALED(status) && entries(dir.path()) == 2;
    if (!killed_while_writing) write(target, old_build);
  }
  ::close(created);
  ASSERT_TRUE(killed_while_writing);
  EXPECT_EQ(remove_interrupted_installs(target), 1);  // what a start does first
  EXPECT_EQ(entries(dir.path()), 1u);
  std::unique_ptr<FILE, int (*)(FILE*)> run(::popen(target.c_str(), "r"), &::pclose);
  ASSERT_TRUE(run);
  char line[64] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, run.get()));
  EXPECT_STREQ(line, "old build\n");
}
