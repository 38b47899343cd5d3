/*
 * Pins the text produced by the Go-style formatting helpers: quoting, durations, timestamps,
 * printf verbs and the errors built on them. Most tests are tables of an input and its exact
 * output. The timestamp test changes the process-wide TZ variable and must put it back, and the
 * error tests also check that an exit status or errno survives beside the message.
 */
#include "core/go_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace mivra::core {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Пароль ✓", R"("Пароль ✓")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"", R"("")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(Quote(text), quoted) << text;
}

TEST(FormatDurationTest, PrintsLikeGo) {
  // Below a second one unit is used, with a fraction if needed: 1500us gives 1.5ms. From a minute
  // up the smaller units are printed even when zero, so 3min gives 3m0s.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},        {3min, "3m0s"},   {10min, "10m0s"},
      {1min, "1m0s"},    {500ms, "500ms"}, {1500ms, "1.5s"},
      {1h, "1h0m0s"},    {35s, "35s"},     {1h + 2min + 3s, "1h2m3s"},
      {1500us, "1.5ms"}, {2us, "2µs"},     {7ns, "7ns"},
      {-90s, "-1m30s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(FormatDuration(duration), text);
}

TEST(FormatRfc3339Test, LocalTimeWithItsOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string previous = saved != nullptr ? saved : "";
  // 2025-12-15 04:24:07 UTC; POSIX zone names give the offset west of UTC.
  const std::time_t when = 1765772647;
  // The sign in a zone name is reversed: "<-05>5" lies five hours behind UTC, so 04:24:07 becomes
  // 23:24:07 on the day before.
  const std::pair<std::string, std::string> cases[] = {
      {"UTC0", "2025-12-15T04:24:07Z"},
      {"<+0130>-1:30", "2025-12-15T05:54:07+01:30"},
      {"<-05>5", "2025-12-14T23:24:07-05:00"},
  };
  for (const auto& [zone, text] : cases) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    EXPECT_EQ(FormatRfc3339(when), text) << zone;
  }
  // An unset variable and an empty one are different states, so each is restored as it was.
  if (saved != nullptr) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(SprintfTest, Verbs) {
  const std::vector<std::string> lines = {"a", "b c"};
  // Inserted as z then a, but printed in key order as a then z.
  const std::map<std::string, std::string> map = {{"z", "1"}, {"a", "2"}};
  const Error error("boom");
  EXPECT_EQ(Sprintf("%s|%v|%q", "x", "y", "z"), R"(x|y|"z")");
  EXPECT_EQ(Sprintf("%d %v %x", -42, 7u, 255), "-42 7 ff");
  EXPECT_EQ(Sprintf("%s / %q", lines, lines), R"([a b c] / ["a" "b c"])");
  EXPECT_EQ(Sprintf("%v", map), "map[a:2 z:1]");
  EXPECT_EQ(Sprintf("wait %s", 3min), "wait 3m0s");
  EXPECT_EQ(Sprintf("%w / %s / %q", error, error, error), R"(boom / boom / "boom")");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%.2f %v", 1.5, 0.25), "1.50 0.25");
  EXPECT_EQ(Sprintf("100%% %T", TypeName{"*main.Info"}), "100% *main.Info");
  // The width counts the sign: -42 padded to five becomes -0042, with the zeros after the minus.
  EXPECT_EQ(Sprintf("[%5s|%-5s|%05d]", "ab", "cd", -42), "[   ab|cd   |-0042]");
}

TEST(SprintfTest, MismatchesAreVisibleNotFatal) {
  // A missing, mistyped or surplus argument is described inside the output, so the rest of the
  // text is still produced.
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(Sprintf("done", 5, "x"), "done%!(EXTRA int=5, string=x)");
  EXPECT_EQ(Sprintf("tail %"), "tail %!(NOVERB)");
}

TEST(SprintfTest, ArgumentTextIsNeverReinterpreted) { EXPECT_EQ(Sprintf("%s", "100%d %s"), "100%d %s"); }

TEST(ErrorfTest, KeepsTheWrappedErrorAndItsFacts) {
  // The status is attached only here; the wrappers below must find it through their cause.
  const Error cause = Error("exit status 3").WithExitStatus(3);
  const Error error = Errorf("failed to execute %q: %w", "ls ", cause);
  EXPECT_EQ(error.Message(), R"(failed to execute "ls ": exit status 3)");
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(error.ExitStatus(), 3);
  EXPECT_EQ(error.Wrap("failed to install").Message(), "failed to install: " + error.Message());
  EXPECT_EQ(error.Wrap("failed to install").ExitStatus(), 3);
  EXPECT_FALSE(Error("plain").ExitStatus().has_value());
}

TEST(SystemErrorTest, LowerCaseDescriptionAndErrno) {
  const Error error = SystemError("open /x", ENOENT);
  EXPECT_EQ(error.Message(), "open /x: no such file or directory");
  EXPECT_EQ(error.Errno(), ENOENT);
}

}  // namespace
}  // namespace mivra::core
