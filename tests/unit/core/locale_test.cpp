/*
 * Checks the Russian catalogue against its English keys, the choice of language from LANG, and the
 * build version record. The language tests change LANG and the logger's level, and the version
 * test replaces the global version, so each puts back a fixed or original value for the tests that
 * follow. Log output is captured and cleared before each check that reads it.
 */
#include "core/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "core/build_info.h"
#include "support/test_log.h"

namespace mivra::locale {
namespace {

// The printf verbs of a text, in order: "%s ... %d" gives "sd".
std::string verbsOf(std::string_view text) {
  std::string verbs;
  // Stops one short of the end because a verb needs a character after its percent sign.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] != '%') verbs += text[i + 1];
    // Steps over the character just examined, so in "100%% %d" the second percent sign does not
    // start a verb and the result is "d".
    ++i;
  }
  return verbs;
}

TEST(CatalogueTest, BothLanguagesHaveEveryKeyWithTheSamePlaceholders) {
  const auto catalogue = Catalogue();
  // The size and the positions checked at the end are fixed, so adding or moving an entry means
  // updating this test.
  ASSERT_EQ(catalogue.size(), 48u);
  std::set<std::string> keys;
  for (const Entry& entry : catalogue) {
    EXPECT_TRUE(keys.insert(entry.key).second) << "duplicate key " << entry.key;
    EXPECT_FALSE(entry.russian.empty()) << entry.key;
    EXPECT_NE(entry.russian, entry.key) << "untranslated: " << entry.key;
    // Arguments are filled in by position, so a translation with other verbs, or the same ones in
    // another order, would print them wrongly.
    EXPECT_EQ(verbsOf(entry.russian), verbsOf(entry.key)) << entry.key;
    EXPECT_EQ(entry.key.ends_with('\n'), entry.russian.ends_with('\n')) << entry.key;
  }
  EXPECT_EQ(catalogue[23].key, "Password:");
  EXPECT_EQ(catalogue[23].russian, "Пароль:");
  EXPECT_EQ(catalogue[39].russian, "URL директории сервера Let's Encrypt");
  EXPECT_EQ(catalogue[46].russian, "номер порта для валидации через HTTP");
  EXPECT_EQ(catalogue[1].key, "Do you accept the End-User License Agreement https://www.mivra.io/eula/?");
}

TEST(CatalogueTest, TextsThatAreNotKeysStayEnglish) {
  EXPECT_EQ(Translate(Language::Russian, "output format"), "output format");
  EXPECT_EQ(Translate(Language::English, "Password:"), "Password:");
  // The lookup uses the format text before the number is filled in.
  EXPECT_EQ(Printer(Language::Russian).Sprintf("Set the API service replica count to: %d", 3),
            "Установить количество реплик сервиса API: 3");
}

TEST(LanguageTest, LangSelectsTheLanguage) {
  struct Case {
    const char* lang;
    Language language;
    bool debug_line;
  };
  // Any value that is set but not matched falls back to English with a debug line, as ru_UA does
  // despite its prefix. An empty or unset LANG falls back silently.
  const Case cases[] = {
      {"ru_RU.UTF-8", Language::Russian, false},
      {"ru_UA.UTF-8", Language::English, true},
      {"POSIX", Language::English, true},
      {"en_GB.UTF-8", Language::English, false},
      {"", Language::English, false},
      {nullptr, Language::English, false},
  };
  // The line looked for below is written at debug level and would otherwise be dropped.
  logger::Get().SetLevel(logger::Level::Debug);
  for (const Case& c : cases) {
    testing::ClearTestLog();
    if (c.lang != nullptr) {
      ::setenv("LANG", c.lang, 1);
    } else {
      ::unsetenv("LANG");
    }
    // The result follows each change of LANG within one process, so Get must not keep its first
    // answer.
    EXPECT_EQ(Get().Lang(), c.language) << (c.lang ? c.lang : "unset");
    EXPECT_EQ(testing::TestLogContents().find("failed to match LANG=") != std::string::npos, c.debug_line)
        << (c.lang ? c.lang : "unset");
  }
  ::unsetenv("LANG");
  logger::Get().SetLevel(logger::Level::Info);
  ::setenv("LANG", "POSIX", 1);
  // POSIX is known from the table to produce the debug line, so an empty log here shows the effect
  // of the level alone.
  testing::ClearTestLog();
  (void)Get();
  ::unsetenv("LANG");
  EXPECT_EQ(testing::TestLogContents(), "") << "debug lines are dropped at the default level";
}

TEST(LanguageTest, OsLangToTagErrors) {
  EXPECT_EQ(OsLangToTag("").error().Message(), "provided language is empty string");
  EXPECT_EQ(OsLangToTag("de_DE").error().Message(), "provided language is not supported: de_DE");
  EXPECT_EQ(OsLangToTag("en").value(), Language::English);
}

TEST(BuildInfoTest, VersionLineAndReplacement) {
  // Group 1 is the version and group 2 the build number. The raw string needs its own delimiter
  // because the pattern itself contains a parenthesis followed by a quote.
  const std::regex line(
      R"re(\{"Version":"(\d+\.\d+\.\d+)","CommitHash":"[0-9a-f]{40}","BuildNumber":"(\d+)","Date":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}"\}\n)re");
  std::smatch match;
  const std::string json = build::VersionJson();
  ASSERT_TRUE(std::regex_match(json, match, line)) << json;
  // The last part of the version is the build number: 1.4.27 goes with 27.
  EXPECT_TRUE(match[1].str().ends_with("." + match[2].str()));
  build::SetVersion("2.0.1");
  EXPECT_EQ(build::Version(), "2.0.1");
  EXPECT_NE(build::VersionJson().find(R"("Version":"2.0.1")"), std::string::npos);
  // Original must keep the built-in version after the replacement, as the next line restores from
  // it.
  EXPECT_NE(build::Original().Version, "2.0.1");
  build::SetVersion(build::Original().Version);
}

}  // namespace
}  // namespace mivra::locale
