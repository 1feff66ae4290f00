// The subreaper ends a program's whole tree: on a stop, when the program ends
// by itself, and when the process that forked it dies.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/shellkit/orphan_sweep.h"
#include "corvane/shellkit/process.h"
#include "corvane/test/eventually.h"
#include "corvane/test/temp_dir.h"
#include "process_tree.h"

using namespace corvane::shellkit;
using namespace std::chrono_literals;
using corvane::test::eventually;
using corvane::test::TempDir;

namespace {

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// A program that starts a grandchild in a session of its own (which writes its
// pid), runs `prepare`, writes its own pid and then runs `then`.
SpawnRequest tree(const std::filesystem::path& dir, const std::string& prepare,
                  const std::string& then) {
  SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", "setsid -f sh -c 'echo $$ > \"" + (dir / "grandchild").string() +
                            "\"; exec sleep 300'; while [ ! -s '" + (dir / "grandchild").string() +
                            "' ]; do sleep 0.02; done; " + prepare + "; echo $$ > '" +
                            (dir / "program").string() + "'; " + then};
  request.stdin_mode = SpawnRequest::Input::null;
  return request;
}

struct Tree {
  pid_t program = -1;
  pid_t grandchild = -1;
};

Tree wait_for_tree(const std::filesystem::path& dir) {
  Tree t;
  EXPECT_TRUE(eventually([&] {
    t.program = read_pid(dir / "program");
    t.grandchild = read_pid(dir / "grandchild");
    return t.program > 0 && t.grandchild > 0;
  }));
  return t;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0;
}

}  // namespace

TEST(ProcessTree, ParentFromStat) {
  using corvane::subreaper::parent_from_stat;
  EXPECT_EQ(parent_from_stat("12 (sleep) S 7 12 12 0 -1"), 7);
  EXPECT_EQ(parent_from_stat("12 (a) (b) S 9 1"), 9);  // parentheses in the name
  EXPECT_EQ(parent_from_stat("12 (two words) Z 3 1"), 3);
  EXPECT_EQ(parent_from_stat("12 (x) S"), std::nullopt);
  EXPECT_EQ(parent_from_stat("garbage"), std::nullopt);
  EXPECT_EQ(corvane::subreaper::group_from_stat("12 (a) (b) S 9 4 1"), 4);
  EXPECT_EQ(corvane::subreaper::group_from_stat("12 (x) S 9"), std::nullopt);
}

TEST(Subreaper, EndsTheWholeTreeOnEveryKindOfEnd) {
  struct Case {
    const char* name;
    std::string prepare;  // before it reports its pid
    std::string then;     // what the program does once its tree is up
    bool stop;            // the desktop stops it (SIGTERM to the subreaper)
    int exit_code;        // the subreaper's, mirroring the program's
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"obeys SIGTERM", ":", "exec sleep 300", true, 128 + SIGTERM, 0ms},
      {"ignores SIGTERM: killed after the grace", "trap '' TERM", "exec sleep 300", true,
       128 + SIGKILL, 1900ms},
      {"ends by itself, leaving the grandchild", ":", "exit 3", false, 3, 0ms},
  };
  auto spawner = ProcessSpawner::start(std::filesystem::path(SUBREAPER));
  ASSERT_TRUE(spawner) << spawner.message();
  for (const auto& c : cases) {
    TempDir dir;
    auto child = (*spawner)->spawn(tree(dir.path(), c.prepare, c.then));
    ASSERT_TRUE(child) << child.message();
    EXPECT_TRUE(child->guarded());
    Tree t = wait_for_tree(dir.path());
    auto start = std::chrono::steady_clock::now();
    if (c.stop) {
      ASSERT_TRUE(child->terminate());
    }
    auto status = child->wait();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFEXITED(*status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    // The subreaper reaps before it exits: nothing of the tree is left.
    EXPECT_TRUE(gone(t.program)) << c.name;
    EXPECT_TRUE(gone(t.grandchild)) << c.name;
  }
}

TEST(Subreaper, AProgramThatCannotStartIsAnErrorWithItsReason) {
  auto spawner = ProcessSpawner::start(std::filesystem::path(SUBREAPER));
  ASSERT_TRUE(spawner);
  SpawnRequest request;
  request.program = "/nonexistent/runtime";
  auto child = (*spawner)->spawn(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.message(), "No such file or directory");
}

TEST(Subreaper, TheTreeEndsWhenTheForkingProcessIsKilled) {
  // Orphans come to this test process, so it can reap the subreaper.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  pid_t desktop = ::fork();
  if (desktop == 0) {
    auto spawner = ProcessSpawner::start(std::filesystem::path(SUBREAPER));
    if (!spawner) ::_exit(2);
    auto child = (*spawner)->spawn(tree(dir.path(), "trap '' TERM", "exec sleep 300"));
    if (!child) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  Tree t = wait_for_tree(dir.path());
  ASSERT_EQ(::kill(desktop, SIGKILL), 0);
  ASSERT_EQ(::waitpid(desktop, nullptr, 0), desktop);
  // The subreaper ends up here: reap it so that the pids really go.
  auto gone_and_reaped = [&](pid_t pid) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return gone(pid);
  };
  EXPECT_TRUE(eventually([&] { return gone_and_reaped(t.program); }));
  EXPECT_TRUE(eventually([&] { return gone_and_reaped(t.grandchild); }));
}

TEST(Subreaper, AKilledSubreaperTakesItsProgramAndTheSweepTakesTheRest) {
  // Orphans come to this test process, so it can reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto gone_and_reaped = [](pid_t pid) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return gone(pid);
  };
  auto spawner = ProcessSpawner::start(std::filesystem::path(SUBREAPER));
  ASSERT_TRUE(spawner);
  TempDir dir;
  auto child = (*spawner)->spawn(tree(dir.path(), ":", "exec sleep 300"));
  ASSERT_TRUE(child) << child.message();
  Tree t = wait_for_tree(dir.path());
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  ASSERT_TRUE(child->wait());
  // The program had a death signal tied to the subreaper.
  EXPECT_TRUE(eventually([&] { return gone_and_reaped(t.program); }, 10s));
  // The grandchild, in a session of its own, is found by its mark.
  EXPECT_FALSE(gone_and_reaped(t.grandchild));
  EXPECT_GE(sweep_orphans(*child), 1u);
  EXPECT_TRUE(eventually([&] { return gone_and_reaped(t.grandchild); }, 10s));
  // Nothing is swept for a child that ended any other way.
  EXPECT_EQ(sweep_orphans(ChildProcess()), 0u);
}
