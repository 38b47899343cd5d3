#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mivra::cli {
namespace {

using Args = std::vector<std::string>;
using Outcome = FlagParse::Outcome;

// A set with one flag of each kind, as most tests need.
struct Sample {
  Sample() {
    flags.Text(&name, "name", "anon", "who");
    flags.Integer(&port, "port", 443, "port");
    flags.Boolean(&quiet, "quiet", false, "less output");
  }

  FlagSet flags{"installer"};
  std::string name;
  int port = 0;
  bool quiet = true;
};

TEST(FlagSetTest, RegistrationStoresDefaults) {
  Sample s;
  EXPECT_EQ(s.name, "anon");
  EXPECT_EQ(s.port, 443);
  EXPECT_FALSE(s.quiet);
  EXPECT_EQ(s.flags.Name(), "installer");
}

TEST(FlagSetTest, RejectsRepeatedOrMalformedNames) {
  Sample s;
  int other = 7;
  EXPECT_THROW(s.flags.Integer(&other, "name", 1, ""), std::logic_error);
  EXPECT_EQ(other, 7) << "a rejected definition must not touch its target";
  for (const std::string bad : {"", "-x", "a=b"}) {
    EXPECT_THROW(s.flags.Integer(&other, bad, 1, ""), std::logic_error) << bad;
  }
}

TEST(FlagSetTest, DashAndValueForms) {
  struct Case {
    Args args;
    std::string name;
    int port;
  };
  const Case cases[] = {
      {{"-name=x", "-port=1"}, "x", 1},
      {{"--name=x", "--port=1"}, "x", 1},
      {{"-name", "x", "-port", "1"}, "x", 1},
      {{"--name", "x", "--port", "1"}, "x", 1},
      {{"-name="}, "", 443},
      {{"-name=a=b"}, "a=b", 443},
      {{"-name", "-port=9"}, "-port=9", 443},  // the next argument is the value, dash or not
      {{"-name", "--"}, "--", 443},
      {{"-port", "-5"}, "anon", -5},
      {{"-port=1", "--port=2"}, "anon", 2},  // the last occurrence wins
  };
  for (const Case& c : cases) {
    Sample s;
    const FlagParse result = s.flags.Parse(c.args);
    ASSERT_EQ(result.outcome, Outcome::Parsed) << c.args[0] << ": " << result.error;
    EXPECT_EQ(s.name, c.name) << c.args[0];
    EXPECT_EQ(s.port, c.port) << c.args[0];
    EXPECT_TRUE(s.flags.Args().empty()) << c.args[0];
  }
}

TEST(FlagSetTest, BooleanValueForms) {
  struct Case {
    std::string arg;
    bool expected;
  };
  const Case cases[] = {
      {"-quiet", true},        {"--quiet", true},        {"-quiet=1", true},    {"-quiet=t", true},
      {"-quiet=T", true},      {"-quiet=TRUE", true},    {"-quiet=true", true}, {"--quiet=True", true},
      {"-quiet=0", false},     {"-quiet=f", false},      {"-quiet=F", false},   {"-quiet=FALSE", false},
      {"-quiet=false", false}, {"--quiet=False", false},
  };
  for (const Case& c : cases) {
    bool quiet = !c.expected;
    FlagSet flags("t");
    flags.Boolean(&quiet, "quiet", !c.expected, "");
    EXPECT_EQ(flags.Parse({c.arg}).outcome, Outcome::Parsed) << c.arg;
    EXPECT_EQ(quiet, c.expected) << c.arg;
  }
}

TEST(FlagSetTest, BooleanNeverConsumesTheNextArgument) {
  Sample s;
  ASSERT_EQ(s.flags.Parse({"-quiet", "false", "-port=1"}).outcome, Outcome::Parsed);
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(s.port, 443);
  EXPECT_EQ(s.flags.Args(), (Args{"false", "-port=1"}));
}

TEST(FlagSetTest, StopsAtFirstNonFlagOrTerminator) {
  struct Case {
    Args args;
    Args rest;
    int port;
  };
  const Case cases[] = {
      {{}, {}, 443},
      {{"-port=1", "file", "-name=x"}, {"file", "-name=x"}, 1},
      {{"-", "-port=1"}, {"-", "-port=1"}, 443},
      {{"", "-port=1"}, {"", "-port=1"}, 443},
      {{"-port=1", "--", "-name=x"}, {"-name=x"}, 1},
      {{"--", "--"}, {"--"}, 443},
      {{"-port=1", "--"}, {}, 1},
  };
  for (const Case& c : cases) {
    Sample s;
    ASSERT_EQ(s.flags.Parse(c.args).outcome, Outcome::Parsed);
    EXPECT_EQ(s.flags.Args(), c.rest);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.name, "anon");
  }
}

TEST(FlagSetTest, ErrorTexts) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1", "-port=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port=abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"--port", "a\"b\n"}, R"(invalid value "a\"b\n" for flag -port: parse error)"},
      {{"-port=99999999999"}, R"(invalid value "99999999999" for flag -port: value out of range)"},
      {{"--quiet=maybe"}, R"(invalid boolean value "maybe" for -quiet: parse error)"},
      {{"-quiet="}, R"(invalid boolean value "" for -quiet: parse error)"},
  };
  for (const Case& c : cases) {
    Sample s;
    const FlagParse result = s.flags.Parse(c.args);
    EXPECT_EQ(result.outcome, Outcome::Failed) << c.error;
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(s.port, 443) << "parsing stops at the error: " << c.error;
  }
}

TEST(FlagSetTest, IntegerForms) {
  struct Case {
    std::string text;
    int value;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    Sample s;
    const FlagParse result = s.flags.Parse({"-port", c.text});
    ASSERT_EQ(result.outcome, Outcome::Parsed) << result.error;
    EXPECT_EQ(s.port, c.value) << c.text;
  }
}

TEST(FlagSetTest, IntegerErrors) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"1.5", "parse error"},
      {" 1", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"0b2", "parse error"},
      {"0xg", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"--1", "parse error"},
      {"0x_", "parse error"},
      {"2147483648", "value out of range"},
      {"-2147483649", "value out of range"},
      {"0x80000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const Case& c : cases) {
    Sample s;
    const FlagParse result = s.flags.Parse({"-port=" + c.text});
    EXPECT_EQ(result.outcome, Outcome::Failed) << c.text;
    EXPECT_EQ(result.error, "invalid value \"" + c.text + "\" for flag -port: " + c.reason);
  }
}

TEST(FlagSetTest, HelpRequested) {
  for (const std::string arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    Sample s;
    const FlagParse result = s.flags.Parse({"-port=1", arg, "-port=2"});
    EXPECT_EQ(result.outcome, Outcome::HelpRequested) << arg;
    EXPECT_EQ(result.error, "") << arg;
    EXPECT_EQ(s.port, 1) << arg;
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  Sample s;
  bool help = false;
  s.flags.Boolean(&help, "help", false, "");
  EXPECT_EQ(s.flags.Parse({"-help"}).outcome, Outcome::Parsed);
  EXPECT_TRUE(help);
  EXPECT_EQ(s.flags.Parse({"-h"}).outcome, Outcome::HelpRequested);
}

TEST(FlagSetTest, ParsePrintsNothing) {
  Sample s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  s.flags.Parse({"-nope"});
  s.flags.Parse({"-help"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(FlagSetUsage, ListsFlagsSortedWithDefaults) {
  std::string dir, host;
  int port = 0, retries = 0, offset = 0;
  bool quiet = false, yes = false, verbose = false;
  FlagSet flags("installer");
  flags.Boolean(&yes, "yes", true, "assume yes");
  flags.Text(&dir, "dir", "/opt/\"my app\"\\\t\x01", "install into `directory`");
  flags.Text(&host, "host", "", "host to contact");
  flags.Integer(&port, "port", 443, "port to listen on");
  flags.Integer(&retries, "retries", 0, "retries");
  flags.Integer(&offset, "offset", -1, "");
  flags.Boolean(&quiet, "quiet", false, "print less\nand less");
  flags.Boolean(&verbose, "v", false, "verbose");

  std::ostringstream out;
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of installer:\n"
            "  -dir directory\n"
            "    \tinstall into directory (default \"/opt/\\\"my app\\\"\\\\\\t\\x01\")\n"
            "  -host string\n"
            "    \thost to contact\n"
            "  -offset int\n"
            "    \t (default -1)\n"
            "  -port int\n"
            "    \tport to listen on (default 443)\n"
            "  -quiet\n"
            "    \tprint less\n"
            "    \tand less\n"
            "  -retries int\n"
            "    \tretries\n"
            "  -v\tverbose\n"
            "  -yes\n"
            "    \tassume yes (default true)\n");
}

}  // namespace
}  // namespace mivra::cli
