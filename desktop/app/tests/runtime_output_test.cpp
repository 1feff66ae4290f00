/*
 * Tests how the runtime's output and the waiting-page address are shaped, and that a child process
 * can only be started through the spawner thread. bounded_output keeps the tail of the output
 * within both a line limit and a byte limit. It escapes controls and invisible format characters
 * and cuts only at the start of a character. waiting_page_url puts the state, folder and reason
 * into a percent-encoded fragment. RuntimeSupervisor::spawn and run_installer both refuse with
 * kNoSpawner when no spawner thread is running.
 */
#include "runtime_output.h"

#include <gtest/gtest.h>

#include "installers/installer_process.h"
#include "runtime_supervisor.h"
#include "test_support.h"
#include "waiting_page.h"

using namespace corvane;

TEST(BoundedOutput, TheLastFortyLinesWithinEightKibEscaped) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 100; ++i) lines.push_back("line " + std::to_string(i));
  auto kept = app::bounded_output(lines);
  ASSERT_EQ(kept.size(), app::kOutputLines);
  EXPECT_EQ(kept.front(), "line 61");
  EXPECT_EQ(kept.back(), "line 100");

  // Escape and control bytes become backslash escapes. The lone 0xff byte becomes the three-byte
  // replacement character, not an escape.
  EXPECT_EQ(app::bounded_output({"\x1b[31mred\x1b[0m\tcol\r", "caf\xff"}),
            (std::vector<std::string>{"\\x1b[31mred\\x1b[0m\\tcol\\r", "caf\xEF\xBF\xBD"}));

  // Bidirectional and other invisible format characters are escaped as the controls are.
  EXPECT_EQ(app::bounded_output({"\xE2\x80\xAE"
                                 "exe.live\xE2\x80\xAC",
                                 "a\xE2\x80\x8B"
                                 "b\xC2\x9B"
                                 "c\xEF\xBB\xBF",
                                 "caf\xC3\xA9 \xE2\x80\x94 ok"}),
            (std::vector<std::string>{"\\u202eexe.live\\u202c", "a\\u200bb\\u009bc\\ufeff",
                                      "caf\xC3\xA9 \xE2\x80\x94 ok"}));

  // Long lines: whole lines while they fit, then nothing more.
  std::vector<std::string> long_lines(5, std::string(3000, 'x'));
  long_lines.back() = std::string(3000, 'y');
  // Each 3000-byte line takes 3001 bytes with its separator. Two lines (6002 bytes) fit under
  // eight KiB, but three (9003) do not, so only the last two lines are kept, ending with the y
  // line.
  kept = app::bounded_output(long_lines);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.back(), std::string(3000, 'y'));
  // One line longer than the whole bound: its end, starting on a character.
  kept = app::bounded_output({"\xC3\xA9" + std::string(app::kOutputBytes, 'z')});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], std::string(app::kOutputBytes, 'z'));
  // Here the line is only one byte over the limit. Cutting one byte would split the é, so the cut
  // moves forward to the next character start.
  kept = app::bounded_output({"\xC3\xA9" + std::string(app::kOutputBytes - 1, 'z')});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], std::string(app::kOutputBytes - 1, 'z'));  // not half of the é
  // Each "\x01\x02" line grows to eight bytes once escaped, so the byte limit, not the line limit,
  // decides here. The sum adds one separator per line, which is why the bound allows one extra
  // byte.
  std::size_t total = 0;
  for (const auto& line : app::bounded_output(std::vector<std::string>(500, "\x01\x02")))
    total += line.size() + 1;
  EXPECT_LE(total, app::kOutputBytes + 1);
}

TEST(WaitingPageUrl, CarriesTheReasonInTheFragment) {
  // Spaces, parentheses and ampersands are percent-encoded, but slashes stay as they are. The
  // output lines are joined with an encoded line feed.
  EXPECT_EQ(
      app::waiting_page_url(app::WaitingState::not_started, "/p/a b",
                            {"No such file", "pnpm exec (in /r)", {"one & two", "caf\xC3\xA9"}}),
      "corvane://localhost/waiting.html#state=not-started&folder=/p/a%20b"
      "&detail=No%20such%20file&program=pnpm%20exec%20%28in%20/r%29"
      "&output=one%20%26%20two%0Acaf%C3%A9");
  // Setting the fourth reason field to true adds runtime=none. Empty detail, program and output
  // add nothing to the fragment.
  EXPECT_EQ(app::waiting_page_url(app::WaitingState::address_taken, "/p", {{}, {}, {}, true}),
            "corvane://localhost/waiting.html#state=address-taken&folder=/p&runtime=none");
  // With an empty folder and no reason, the fragment holds only the state.
  EXPECT_EQ(app::waiting_page_url(app::WaitingState::ended, {}),
            "corvane://localhost/waiting.html#state=ended");
}

// Nothing forks on the caller's thread: without the spawner thread a start fails.
TEST(Spawner, WithoutTheSpawnerThreadNoChildIsStarted) {
  // No spawner thread is started here, so spawn must fail rather than fork on the test's own
  // thread.
  test::TempDir dir;
  app::RuntimeSupervisor owner(app::Environment({}, dir.path()));
  shellkit::SpawnRequest request;
  request.program = "touch";
  request.args = {(dir / "ran").string()};
  auto child = owner.spawn(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.message(), app::kNoSpawner);

  // run_installer is refused the same way. The missing ran file afterwards shows that touch never
  // ran.
  app::installers::InstallEnvironment env;
  env.vars = app::Environment({{"PATH", "/usr/bin:/bin"}}, dir.path());
  auto run = app::installers::run_installer({"touch", {(dir / "ran").string()}, {}, {}}, env);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.message(), app::kNoSpawner);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}
