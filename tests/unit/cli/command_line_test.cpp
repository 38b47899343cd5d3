#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace mivra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

struct Parsed {
  Selection selection;
  std::string diagnostics;
};

Parsed parse(CommandLine& line, const Args& args) {
  std::ostringstream diagnostics;
  Selection selection = SelectMode(line, args, diagnostics);
  return {selection, diagnostics.str()};
}

CommandLine english() { return CommandLine("installer", "node-1", locale::Printer(locale::Language::English)); }

TEST(SelectModeTest, ModeTableAndFirstArgumentWords) {
  struct Case {
    Args args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Install},
      {{"-admin-email", "a@b.c", "-accept-eula"}, Mode::Install},
      {{"-version", "-update"}, Mode::Version},
      {{"-update", "-to", "1.2.3"}, Mode::Update},
      {{"-quiet", "-update"}, Mode::Update},
      {{"--update"}, Mode::Update},
      {{"-letsencrypt", "-email", "x"}, Mode::Letsencrypt},
      {{"-purge", "-version", "-letsencrypt"}, Mode::Letsencrypt},
      {{"-dry-run", "-self-signed"}, Mode::SelfSigned},
      {{"-revert", "-to", "1.0.0"}, Mode::Revert},
      {{"-new-rsa-keys", "-out-priv", "a", "-out-pub", "b"}, Mode::NewRsaKeys},
      {{"-purge", "-apply-config", "p.yml"}, Mode::ApplyConfig},
      {{"-purge", "-run-update-service"}, Mode::RunUpdateService},
      {{"-reconfigure", "-purge"}, Mode::Purge},
      {{"-make-example-config", "e.yml", "-reconfigure"}, Mode::Reconfigure},
      {{"-make-example-config", "e.yml"}, Mode::MakeExampleConfig},
      {{"-preflight", "-make-example-config", "e.yml"}, Mode::MakeExampleConfig},
      {{"-preflight", "-format", "json", "-admin-email", "a@b.c"}, Mode::Preflight},
      {{"-install-version", "1.0.5", "-admin-email", "a@b.c"}, Mode::Install},
      {{"mivra"}, Mode::Mivra},
      {{"cluster", "init", "-x"}, Mode::Cluster},
      {{"-dry-run", "mivra"}, Mode::DryRun},
  };
  for (const Case& c : cases) {
    CommandLine line = english();
    const Parsed parsed = parse(line, c.args);
    EXPECT_FALSE(parsed.selection.exit_status.has_value()) << ::testing::PrintToString(c.args) << parsed.diagnostics;
    EXPECT_EQ(parsed.selection.mode, c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(SelectModeTest, NamedSetOnlyWhenItsWordComesFirst) {
  CommandLine named = english();
  parse(named, {"-update", "-to", "1.2.3"});
  EXPECT_EQ(named.update.to, "1.2.3");

  CommandLine later = english();
  parse(later, {"-quiet", "-update"});
  EXPECT_TRUE(later.flags.quiet);
  EXPECT_TRUE(later.flags.update);
  EXPECT_EQ(later.update.to, "");

  CommandLine dashed = english();
  const Parsed parsed = parse(dashed, {"--update", "-to", "1.2.3"});
  EXPECT_EQ(parsed.selection.exit_status, 2) << "the default set has no -to";
}

TEST(SelectModeTest, SubcommandsGetTheRestOfTheLine) {
  CommandLine line = english();
  EXPECT_EQ(parse(line, {"mivra"}).selection.subcommand_args, Args{});
  EXPECT_EQ(parse(line, {"cluster", "add", "-ip", "1.2.3.4"}).selection.subcommand_args,
            (Args{"add", "-ip", "1.2.3.4"}));
  EXPECT_EQ(parse(line, {"Mivra"}).selection.exit_status, std::nullopt);
  EXPECT_EQ(parse(line, {"Mivra"}).selection.mode, Mode::Install) << "the word is case-sensitive";
}

TEST(SelectModeTest, HelpAndErrors) {
  struct Case {
    Args args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of installer:"},
      {{"-help"}, 0, "Usage of installer:"},
      {{"-update", "-h"}, 0, "Usage of update:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-letsencrypt", "-version"}, 2, "flag provided but not defined: -version"},
      {{"-letsencrypt", "-tls-port", "x"}, 2, "invalid value \"x\" for flag -tls-port: parse error"},
      {{"-admin-email"}, 2, "flag needs an argument: -admin-email"},
  };
  for (const Case& c : cases) {
    CommandLine line = english();
    const Parsed parsed = parse(line, c.args);
    EXPECT_EQ(parsed.selection.exit_status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(parsed.diagnostics, StartsWith(c.first_line + "\n")) << ::testing::PrintToString(c.args);
    if (c.status == 2) {
      EXPECT_THAT(parsed.diagnostics, HasSubstr("\nUsage of "));
    }
  }
}

TEST(CommandLineTest, DefaultsAndUsageTexts) {
  CommandLine line = english();
  EXPECT_EQ(line.flags.hostname, "node-1");
  EXPECT_TRUE(line.flags.update_installer);
  EXPECT_EQ(line.flags.format, "text");
  EXPECT_EQ(line.letsencrypt.server_url, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(line.letsencrypt.tls_port, 443);
  EXPECT_EQ(line.letsencrypt.http_port, 80);
  parse(line, {"-update-installer=false"});
  EXPECT_FALSE(line.flags.update_installer);

  std::ostringstream usage;
  line.default_set.PrintUsage(usage);
  EXPECT_THAT(usage.str(), HasSubstr("  -accept-eula\n    \taccepts the End-User License Agreement: "
                                     "https://www.mivra.io/eula/\n"));
  EXPECT_THAT(usage.str(), HasSubstr("  -hostname string\n    \tthe hostname or IP address that will be used by "
                                     "the system (default \"node-1\")\n"));
  EXPECT_THAT(usage.str(), HasSubstr("  -update-installer\n    \tperform installer update from update channel "
                                     "(default true)\n"));
}

TEST(CommandLineTest, UsageTextsFollowTheLanguage) {
  CommandLine line("installer", "", locale::Printer(locale::Language::Russian));
  std::ostringstream usage;
  line.letsencrypt_set.PrintUsage(usage);
  EXPECT_THAT(usage.str(), HasSubstr("URL директории сервера Let's Encrypt"));
  EXPECT_THAT(usage.str(), HasSubstr("номер порта для валидации через HTTP (default 80)"));
  std::ostringstream revert;
  line.revert_set.PrintUsage(revert);
  EXPECT_THAT(revert.str(), HasSubstr("to which version revert (required)")) << "not a key: stays English";
}

}  // namespace
}  // namespace mivra::cli
