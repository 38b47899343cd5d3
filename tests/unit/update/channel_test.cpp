/*
 * Checks how the index and channel documents are fetched, decoded and judged, using a test server
 * that plays the update site. A lookup takes two steps: the index maps a channel name to a URL,
 * and the document at that URL gives the version, the installer and the condition for updating;
 * CheckUpdate and GetInstallerURL go through both. The running version, the crash reporter and the
 * test log are shared state outside the fixtures, so ChannelTest sets them up before each test and
 * puts back the version and the reporter afterwards.
 */
#include "update/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/build_info.h"
#include "core/logger.h"
#include "support/test_log.h"
#include "unit/update/update_server.h"

namespace mivra::update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const core::Context kBackground = core::Context::Background();

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The program runs as version 1.1.0; crash reports are collected.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build::SetVersion("1.1.0");
    // The reporter holds a pointer to this fixture, so TearDown has to take it out before the
    // fixture is destroyed.
    logger::Get().SetCrashReporter([this](const std::string& message) { reports_.push_back(message); });
    testing::ClearTestLog();
  }
  void TearDown() override {
    logger::Get().SetCrashReporter(nullptr);
    build::SetVersion(build::Original().Version);
  }

  std::vector<std::string> reports_;
};

// A server with the index at /index.json naming the channels below, and an index without channels.
class ChannelServerTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    index_url_ = server_.Url("/index.json");
    // The channel "gone" is listed but nothing is served at its URL, which gives a 404 in the
    // second step of a lookup.
    server_.Serve("/index.json", R"({"channels": {"stable": ")" + server_.Url("/stable.json") + R"(", "current": ")" +
                                     server_.Url("/current.json") + R"(", "empty": ")" + server_.Url("/empty.json") +
                                     R"(", "no-installer": ")" + server_.Url("/no-installer.json") + R"(", "gone": ")" +
                                     server_.Url("/gone.json") + R"("}})");
    // Version 1.0.0 is listed twice with different URLs, to show that the first one counts, and
    // 1.1.5 has an empty URL. The channel's own 1.2.0 is not in the list. `released` is a key the
    // decoder has to ignore.
    server_.Serve("/stable.json", R"({
      "version": "1.2.0", "installer_url": "https://downloads.test/1.2.0/installer", "released": "today",
      "versions": [{"version": "1.0.0", "installer_url": "https://downloads.test/1.0.0/installer"},
                   {"version": "1.1.5", "installer_url": ""},
                   {"version": "1.0.0", "installer_url": "https://downloads.test/second"}],
      "condition": {"enabled": true, "from_version": "1.0.0", "to_version": "1.1.9",
                    "exclude_versions": {"1.0.3": false}}})");
    server_.Serve("/current.json", R"({"version": "1.1.0", "installer_url": "https://downloads.test/1.1.0"})");
    server_.Serve("/empty.json", R"({"version": "", "installer_url": "https://downloads.test/x"})");
    // The installer URL stands only in the version list, which does not make up for the missing
    // one of the channel itself.
    server_.Serve("/no-installer.json",
                  R"({"version": "1.2.0", "versions": [{"version": "1.2.0", "installer_url": "https://d.test/x"}]})");
  }

  testing::UpdateServer server_;
  std::string index_url_;
};

TEST_F(ChannelServerTest, GetUpdateIndex) {
  struct Case {
    std::string name;
    net::ServerResponse answer;
    std::map<std::string, ChannelUrl> channels;
    std::string failure;  // empty: succeeds
  };
  const std::string url = server_.Url("/case.json");
  // An empty `channels` object is a valid index, while a missing or null one is an error. A wrong
  // type is reported with the path to the value, such as index.channels.stable. In the case "not
  // JSON" the text is 13 characters long and column 14 is just past its end, where a value should
  // follow.
  const Case cases[] = {
      {"unknown keys ignored",
       {200, {}, R"({"motd": 1, "channels": {"stable": "https://a/s.json", "beta": "https://a/b.json"}})"},
       {{"beta", "https://a/b.json"}, {"stable", "https://a/s.json"}},
       ""},
      {"empty channels", {200, {}, R"({"channels": {}})"}, {}, ""},
      {"no channels", {200, {}, "{}"}, {}, "failed to check update: channels not found at: \"" + url + "\""},
      {"null channels",
       {200, {}, R"({"channels": null})"},
       {},
       "failed to check update: channels not found at: \"" + url + "\""},
      {"null document", {200, {}, "null"}, {}, "failed to check update: channels not found at: \"" + url + "\""},
      {"channels of the wrong kind",
       {200, {}, R"({"channels": ["stable"]})"},
       {},
       "json: decode: cannot decode array into index.channels of type object"},
      {"channel URL of the wrong kind",
       {200, {}, R"({"channels": {"stable": 7}})"},
       {},
       "json: decode: cannot decode number into index.channels.stable of type string"},
      {"not JSON", {200, {}, R"({"channels": )"}, {}, "json: decode: parse error at line 1, column 14"},
      {"not found", {404, {}, "no index here"}, {}, "HTTP 404:\nno index here\n"},
  };
  for (const Case& test : cases) {
    server_.Serve("/case.json", test.answer);
    auto channels = GetUpdateIndex(kBackground, url);
    if (test.failure.empty()) {
      ASSERT_TRUE(channels.has_value()) << test.name << ": " << channels.error().Message();
      EXPECT_EQ(*channels, test.channels) << test.name;
    } else {
      ASSERT_FALSE(channels.has_value()) << test.name;
      EXPECT_THAT(channels.error().Message(), StartsWith(test.failure)) << test.name;
    }
  }
  // The request carries the running version, set to 1.1.0 in ChannelTest::SetUp.
  EXPECT_EQ(server_.Requests().back().headers.Get("x-mivra-version"), "1.1.0");
}

TEST_F(ChannelServerTest, GetChannelDecodesEveryFieldAndNamesAWrongOne) {
  auto channel = GetChannel(kBackground, server_.Url("/stable.json"));
  ASSERT_TRUE(channel.has_value()) << channel.error().Message();
  EXPECT_EQ(channel->Version, "1.2.0");
  EXPECT_EQ(channel->InstallerUrl, "https://downloads.test/1.2.0/installer");
  ASSERT_EQ(channel->Versions.size(), 3u);
  EXPECT_EQ(channel->Versions[1].Version, "1.1.5");
  EXPECT_EQ(channel->Versions[0].InstallerUrl, "https://downloads.test/1.0.0/installer");
  EXPECT_TRUE(channel->Condition.Enabled);
  EXPECT_EQ(channel->Condition.FromVersion, "1.0.0");
  EXPECT_EQ(channel->Condition.ToVersion, "1.1.9");
  // The entry is kept with its value false; the condition check goes by the key alone, as the case
  // "excluded with false" shows.
  EXPECT_EQ(channel->Condition.ExcludeVersions, (std::map<std::string, bool>{{"1.0.3", false}}));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("get channel from \"" + server_.Url("/stable.json") + "\""));

  // Both bodies have an installer URL, so a missing one cannot be the error. The path in the
  // message counts list elements from 0.
  const std::pair<std::string, std::string> wrong[] = {
      {R"({"installer_url": "u", "condition": {"enabled": "yes"}})",
       "json: decode: cannot decode string into channel.condition.enabled of type boolean"},
      {R"({"installer_url": "u", "versions": [{"version": 1}]})",
       "json: decode: cannot decode number into channel.versions[0].version of type string"},
  };
  for (const auto& [body, message] : wrong) {
    server_.Serve("/wrong.json", body);
    auto decoded = GetChannel(kBackground, server_.Url("/wrong.json"));
    ASSERT_FALSE(decoded.has_value()) << body;
    EXPECT_EQ(decoded.error().Message(), message);
  }
}

TEST_F(ChannelServerTest, CheckUpdate) {
  struct Case {
    std::string index;
    std::string channel;
    bool update_available;
    std::string version;  // of the channel returned
    std::string failure;  // empty: succeeds
  };
  const std::string empty_index = server_.Url("/empty-index.json");
  server_.Serve("/empty-index.json", R"({"channels": {}})");
  // The documents come over HTTPS only, wherever an address or a redirect points.
  const std::string plain = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  const std::string plain_channel_index = server_.Url("/plain-channel-index.json");
  server_.Serve("/plain-channel-index.json", R"({"channels": {"stable": ")" + plain + R"(/stable.json"}})");
  const std::string redirected_index = server_.Url("/to-http");
  // The first request goes over HTTPS and only the redirect leads to plain HTTP, so the scheme has
  // to be checked again for the target; the error names that target and not the address asked for.
  server_.Serve("/to-http", net::ServerResponse{302, {{"Location", plain + "/index.json"}}, ""});
  const auto https_only = [](const std::string& url) {
    return "Get \"" + url + "\": unsupported protocol scheme \"http\" (HTTPS only)";
  };
  // 1.2.0 is newer than the running 1.1.0, so "stable" has an update. "current" has the same
  // version and "empty" has none, and both succeed without an update. The last three cases meet
  // plain HTTP in the index address, in the channel URL and behind a redirect.
  const Case cases[] = {
      {index_url_, "stable", true, "1.2.0", ""},
      {index_url_, "current", false, "1.1.0", ""},
      {index_url_, "empty", false, "", ""},
      {index_url_, "no-installer", false, "",
       "failed to check update: installer URL empty: \"" + server_.Url("/no-installer.json") + "\""},
      {index_url_, "unknown", false, "",
       "failed to check update: channel \"unknown\" not found at: \"" + index_url_ + "\""},
      {empty_index, "stable", false, "",
       "failed to check update: channel \"stable\" not found at: \"" + empty_index + "\""},
      {index_url_, "gone", false, "", "HTTP 404:\n404 page not found\n\n"},
      {plain + "/index.json", "stable", false, "", https_only(plain + "/index.json")},
      {plain_channel_index, "stable", false, "", https_only(plain + "/stable.json")},
      {redirected_index, "stable", false, "", https_only(plain + "/index.json")},
  };
  for (const Case& test : cases) {
    auto check = CheckUpdate(kBackground, test.index, test.channel);
    if (test.failure.empty()) {
      ASSERT_TRUE(check.has_value()) << test.channel << ": " << check.error().Message();
      EXPECT_EQ(check->update_available, test.update_available) << test.channel;
      EXPECT_EQ(check->channel.Version, test.version) << test.channel;
    } else {
      ASSERT_FALSE(check.has_value()) << test.channel;
      EXPECT_EQ(check.error().Message(), test.failure) << test.channel;
    }
  }
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr("check latest version in \"stable\" on url: \"" + index_url_ + "\""));
  EXPECT_THAT(log, HasSubstr("channel \"empty\" version is empty"));
  // The log gathers the lines of all cases. Two of them succeed without an update, "current" and
  // "empty", and that is the count expected.
  EXPECT_EQ(count(log, "current Installer version is up to date: 1.1.0"), 2u) << log;
}

TEST_F(ChannelServerTest, GetInstallerURLSearchesOnlyTheListedVersions) {
  struct Case {
    std::string channel;
    std::string version;
    std::string url;      // expected result
    std::string failure;  // or this error
  };
  // 1.2.0 is the newest version of "stable", yet it is not found, because it stands at the top of
  // the document and not in `versions`; "current" has no list at all. An empty URL has an error of
  // its own, so it is not mistaken for an unknown version.
  const Case cases[] = {
      {"stable", "1.0.0", "https://downloads.test/1.0.0/installer", ""},
      {"stable", "1.1.5", "", "empty installer URL for version \"1.1.5\""},
      {"stable", "1.2.0", "", "failed to find version \"1.2.0\" in \"" + index_url_ + "\" channel \"stable\""},
      {"current", "1.1.0", "", "failed to find version \"1.1.0\" in \"" + index_url_ + "\" channel \"current\""},
      {"unknown", "1.0.0", "", "failed to check update: channel \"unknown\" not found at: \"" + index_url_ + "\""},
  };
  for (const Case& test : cases) {
    auto url = GetInstallerURL(kBackground, index_url_, test.channel, test.version);
    if (test.failure.empty()) {
      ASSERT_TRUE(url.has_value()) << test.version << ": " << url.error().Message();
      EXPECT_EQ(*url, test.url);
    } else {
      ASSERT_FALSE(url.has_value()) << test.version;
      EXPECT_EQ(url.error().Message(), test.failure);
    }
  }
}

TEST_F(ChannelTest, CheckChannelUpdateCondition) {
  struct Case {
    std::string name;
    std::string own_version;
    bool update_available;
    ChannelUpdateCondition condition;
    bool allowed;
    std::string report;  // the crash report expected, if any
  };
  const ChannelUpdateCondition range{true, "1.0.0", "1.1.0", {}};
  // Both ends belong to the range. 1.0.0-rc.1 falls outside, as a pre-release sorts before its
  // release. An excluded version is barred by its key, even with the value false. A bound or an
  // own version that cannot be parsed, "latest" and an empty string included, means no update and
  // a report.
  const Case cases[] = {
      {"in range", "1.0.5", true, range, true, ""},
      {"no update", "1.0.5", false, range, false, ""},
      {"disabled", "1.0.5", true, {false, "1.0.0", "1.1.0", {}}, false, ""},
      {"excluded with false", "1.0.5", true, {true, "1.0.0", "1.1.0", {{"1.0.5", false}}}, false, ""},
      {"another version excluded", "1.0.5", true, {true, "1.0.0", "1.1.0", {{"1.0.4", true}}}, true, ""},
      {"lower end inclusive", "1.0.0", true, range, true, ""},
      {"upper end inclusive", "1.1.0", true, range, true, ""},
      {"above the range", "1.1.1", true, range, false, ""},
      {"below the range", "0.9.9", true, range, false, ""},
      {"pre-release below the lower end", "1.0.0-rc.1", true, range, false, ""},
      {"from latest",
       "1.0.5",
       true,
       {true, "latest", "1.1.0", {}},
       false,
       "failed to parse from version \"latest\": invalid number \"latest\""},
      {"empty to", "1.0.5", true, {true, "1.0.0", "", {}}, false, "failed to parse to version \"\": empty version"},
      {"own version unparsable", "dev", true, range, false,
       "failed to parse current version \"dev\": invalid number \"dev\""},
  };
  for (const Case& test : cases) {
    build::SetVersion(test.own_version);
    reports_.clear();
    testing::ClearTestLog();
    Channel channel;
    // Far outside the range, so the cases that allow an update pass only if the condition is
    // compared with the running version and not with the one on offer.
    channel.Version = "9.9.9";
    channel.Condition = test.condition;
    EXPECT_EQ(checkChannelUpdateCondition(channel, test.update_available), test.allowed) << test.name;
    if (test.report.empty()) {
      // A plain refusal, such as a version above the range, must stay silent: only what cannot be
      // parsed is reported.
      EXPECT_TRUE(reports_.empty()) << test.name;
    } else {
      EXPECT_EQ(reports_, std::vector<std::string>{test.report}) << test.name;
      EXPECT_THAT(testing::TestLogContents(), HasSubstr(test.report)) << test.name;
    }
  }
}

}  // namespace
}  // namespace mivra::update
