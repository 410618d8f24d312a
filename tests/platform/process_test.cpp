/*
 * Exercises Process by starting the test child with a list of command words, such as print,
 * stderr, exit, sleep and bulk. Collector gathers everything that reaches the output sink.
 * WaitWithin bounds each Wait, so a hang fails the test instead of blocking the run. The tests
 * cover one exit status shared by all waiters, output delivered before Wait returns, arguments,
 * working folder and environment, Kill and the destructor, a pipe held by a grandchild, the input
 * pipe, start failures, and Windows command-line quoting.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "platform/internal.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

using testing::Collector;
using testing::StartChild;
using testing::TempFolder;
using testing::WaitWithin;

TEST(Process, MergesOutputAndReportsSuccess) {
  Collector out;
  // The expected text interleaves both streams in the order the child wrote them, which holds only
  // if they reach the sink through one channel.
  auto p = StartChild({"print", "out 1", "stderr", "err 1", "print", "out 2"}, &out);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_GT((*p)->Pid(), 0);
  auto err = WaitWithin(**p);
  // An engaged optional means Wait returned in time. The Error inside being false means the child
  // exited with status 0.
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Text();
  EXPECT_EQ((*p)->ExitCode(), 0);
  EXPECT_EQ(out.Text(), "out 1\nerr 1\nout 2\n");
}

TEST(Process, ExitStatusIsTheSameOnEveryWait) {
  auto p = StartChild({"stderr", "fatal", "exit", "3"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // Two waiters at once, then a third: one result for all.
  Error first, second;
  {
    // Two Waits run at the same time, then a third runs after them. All three must give the same
    // text and match ErrExited.
    TaskGroup g;
    g.Go([&] { first = (*p)->Wait(); });
    g.Go([&] { second = (*p)->Wait(); });
  }
  Error third = (*p)->Wait();
  for (const Error* e : {&first, &second, &third}) {
    EXPECT_EQ(e->Text(), "exit status 3");
    EXPECT_TRUE(Is(*e, ErrExited));
  }
  EXPECT_EQ((*p)->ExitCode(), 3);
  EXPECT_EQ((*p)->TermSignal(), 0);
  // Kill on a process that has already ended returns no error.
  EXPECT_FALSE((*p)->Kill());  // already ended
}

// Wait() must not return while output is still on its way to the sink.
TEST(Process, WaitReturnsAfterAllOutputWasDelivered) {
  // Three MiB is far more than a pipe buffer holds, so the reader thread must keep draining while
  // the child writes.
  const size_t n = 3 * 1024 * 1024 + 17;
  Collector out;
  auto p = StartChild({"bulk", std::to_string(n), "stderr", "end"}, &out);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE(WaitWithin(**p).has_value());
  std::string text = out.Text();
  // The text is n bulk bytes plus "end\n", 4 more bytes. A shorter text means Wait returned before
  // the reader delivered everything.
  ASSERT_EQ(text.size(), n + 4);
  EXPECT_EQ(text.substr(0, 3), "abc");
  EXPECT_EQ(text.substr(n), "end\n");
}

TEST(Process, ArgumentsArriveIntact) {
  // Covers empty strings, quotes, backslash runs before a quote and at the end, tabs, non-ASCII
  // text, shell operators and variable syntax. Each must reach the child unchanged and unexpanded.
  std::vector<std::string> args = {
      "plain",        "with space",     "",           "\"quoted\"",  "a\"b",         "back\\slash",
      "trail\\",      "trail space\\",  "\\\\\"x",    "tab\there",   "Привет, мир",  "a && b | c",
      "%PATH%",       "$HOME",          "'single'",   "-c",          "{\"k\": [1]}",
  };
  std::vector<std::string> cmd = {"args"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  Collector out;
  auto p = StartChild(cmd, &out);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto err = WaitWithin(**p);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Text();
  std::string want;
  // The child echoes each argument in brackets on its own line, so an empty argument shows as "[]"
  // instead of vanishing.
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(out.Text(), want);
}

TEST(Process, WorkingFolderAndEnvironment) {
  TempFolder tmp;
  std::string dir = tmp.Join("рабочая папка");
  ASSERT_FALSE(MkdirAllOwnerOnly(dir));
  ASSERT_FALSE(Setenv("QUARLO_TEST_CHILD_VAR", "inherited value"));
  Collector out;
  auto p = StartChild({"cwd", "env", "QUARLO_TEST_CHILD_VAR"}, &out, dir);
  // The variable only has to exist when the child starts. It is removed before the asserts so that
  // an early return cannot leave it set.
  Unsetenv("QUARLO_TEST_CHILD_VAR");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE(WaitWithin(**p).has_value());
  auto lines = Split(out.Text(), "\n");
  ASSERT_GE(lines.size(), 2u) << out.Text();
  // Building the path from u8string makes filesystem read the bytes as UTF-8. equivalent then
  // matches the same folder even if it is spelled differently.
  std::u8string cwd(lines[0].begin(), lines[0].end());
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(cwd), PathFromUTF8(dir)))
      << lines[0];
  EXPECT_EQ(lines[1], "inherited value");
}

TEST(Process, RunsAProgramFromANonASCIIFolder) {
  TempFolder tmp;
  std::string dir = tmp.Join("Программы");
  ASSERT_FALSE(MkdirAllOwnerOnly(dir));
  std::filesystem::path child = PathFromUTF8(testing::ChildPath());
  // The copy keeps whatever extension the child has, so it still runs where the extension decides
  // what is executable.
  std::string exe = JoinPath(dir, "дочерний" + PathToUTF8(child.extension()));
  std::filesystem::copy_file(child, PathFromUTF8(exe));
  Collector out;
  ProcessOptions o;
  o.executable = exe;
  o.args = {"print", "ok"};
  o.output = out.Sink();
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto err = WaitWithin(**p);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Text();
  EXPECT_EQ(out.Text(), "ok\n");
}

TEST(Process, KillEndsALongRunningChild) {
  Collector out;
  // "never" would appear only if the sleep finished normally, so its absence shows that Kill cut
  // the child short.
  auto p = StartChild({"print", "started", "sleep", "60000", "print", "never"}, &out);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_FALSE((*p)->Kill());
  auto err = WaitWithin(**p);
  ASSERT_TRUE(err.has_value()) << "not ended by Kill";
  EXPECT_TRUE(Is(*err, ErrExited)) << err->Text();
  EXPECT_NE((*p)->ExitCode(), 0);
  EXPECT_EQ(out.Text().find("never"), std::string::npos);
  EXPECT_FALSE((*p)->Kill());  // after the exit
  // A Wait after the first one repeats the same result.
  EXPECT_EQ((*p)->Wait().Text(), err->Text());
}

TEST(Process, DestructorKillsAndJoins) {
  auto p = StartChild({"sleep", "60000"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  Signal destroyed;
  TaskGroup g;
  g.Go([&] {
    // The Process is destroyed inside a task. A destructor that only waited would outlast the
    // 30-second bound, because the child sleeps for 60 seconds.
    p->reset();
    destroyed.Fire();
  });
  EXPECT_TRUE(destroyed.WaitFor(30s)) << "the destructor did not end the child";
}

// A grandchild that inherited the pipe keeps it open after the child ended;
// Wait() still returns, with the child's output.
TEST(Process, WaitDoesNotHangOnAPipeHeldByAGrandchild) {
  TempFolder tmp;
  std::string release = tmp.Join("release");
  Collector out;
  // The linger word leaves a grandchild holding the output pipe until the release file appears.
  auto p = StartChild({"print", "before", "linger", release, "exit", "4"}, &out);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto err = WaitWithin(**p, 20s);
  // The file is written before any assert, so the grandchild is let go even when Wait hung.
  ASSERT_FALSE(WriteFileAtomic(release, "go"));  // lets the grandchild end
  ASSERT_TRUE(err.has_value()) << "Wait() hung on the inherited pipe";
  EXPECT_EQ(err->Text(), "exit status 4");
  EXPECT_EQ(out.Text(), "before\n");
}

// The child reads what we write, and the end of its input once we close our
// end; writing to a child that has gone is an error, not a signal.
TEST(Process, InputPipe) {
  Collector out;
  ProcessOptions o;
  o.executable = testing::ChildPath();
  o.args = {"input", "exit", "5"};
  o.output = out.Sink();
  o.input = true;
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_FALSE((*p)->WriteInput("first line\n"));
  EXPECT_FALSE((*p)->WriteInput("second"));
  (*p)->CloseInput();
  (*p)->CloseInput();
  auto err = WaitWithin(**p);
  ASSERT_TRUE(err.has_value()) << "the child never saw the end of its input";
  EXPECT_EQ(err->Text(), "exit status 5");
  // "second" has no newline, so the child's own "end of input" line follows it directly.
  EXPECT_EQ(out.Text(), "first line\nsecondend of input\n");
  // Once the input is closed, writing is an error.
  EXPECT_TRUE((*p)->WriteInput("late"));

  // A child that ended while we still hold the pipe.
  o = ProcessOptions{};
  o.executable = testing::ChildPath();
  o.args = {"exit", "0"};
  o.input = true;
  p = Process::Start(std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE(WaitWithin(**p).has_value());
  // 256 KiB is more than a pipe buffer takes, so the write must reach the ended reader and fail
  // instead of sitting in the buffer.
  EXPECT_TRUE((*p)->WriteInput(std::string(256 * 1024, 'x')));

  // Without the option there is no pipe to write to.
  p = StartChild({"exit", "0"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // Without the input option there is no pipe, and WriteInput reports an error.
  EXPECT_TRUE((*p)->WriteInput("x"));
  ASSERT_TRUE(WaitWithin(**p).has_value());
}

TEST(Process, StartFailuresAreErrors) {
  TempFolder tmp;
  ASSERT_FALSE(WriteFileAtomic(tmp.Join("data.txt"), "not a program"));
  struct Case {
    std::string name, exe, workDir;
  } cases[] = {
      {"missing executable", tmp.Join("no-such-program.exe"), ""},
      {"not a program", tmp.Join("data.txt"), ""},
      {"missing working folder", testing::ChildPath(), tmp.Join("no-such-folder")},
      {"no executable", "", ""},
  };
  // Each case must fail inside Start, with text beginning "start" and without ErrExited, because
  // no child ever ran.
  for (const auto& c : cases) {
    ProcessOptions o;
    o.executable = c.exe;
    o.workDir = c.workDir;
    auto p = Process::Start(o);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(HasPrefix(p.error().Text(), "start")) << p.error().Text();
    EXPECT_FALSE(Is(p.error(), ErrExited));
  }
}

// Backslashes are literal to the Windows argument parser unless a run of
// them ends in a double quote; only such runs (and one before a closing
// quote) are doubled.
TEST(Process, WindowsCommandLineQuoting) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"--elevated", "--elevated"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"a\"b", "\"a\\\"b\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\Users\Ann Lee\AppData)", R"("C:\Users\Ann Lee\AppData")"},
      {R"(ends in backslash\ )", R"("ends in backslash\ ")"},
      {"trail space\\", "\"trail space\\\\\""},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"x\\\\\"y", "\"x\\\\\\\\\\\"y\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"Привет 日本", "\"Привет 日本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;

  // An empty list gives an empty string, while a single empty argument still gives a pair of
  // quotes.
  EXPECT_EQ(JoinWindowsArgs({}), "");
  EXPECT_EQ(JoinWindowsArgs({""}), "\"\"");
  EXPECT_EQ(JoinWindowsArgs({"--autostart", "", R"(C:\Program Files\Quarlo\app.exe)", "--elevated"}),
            R"(--autostart "" "C:\Program Files\Quarlo\app.exe" --elevated)");
  // The program path is always quoted, even without spaces, as the second check shows. Its
  // arguments follow the usual quoting rules.
  EXPECT_EQ(internal::BuildWindowsCommandLine("C:\\Program Files\\sing-box.exe",
                                              {"run", "-c", "C:\\a b\\c.json"}),
            "\"C:\\Program Files\\sing-box.exe\" run -c \"C:\\a b\\c.json\"");
  EXPECT_EQ(internal::BuildWindowsCommandLine("C:\\sing-box.exe", {}), "\"C:\\sing-box.exe\"");
}

}  // namespace
}  // namespace quarlo::platform
