/*
 * Checks the choices a stack update makes from plain strings and image summaries, with no Docker
 * daemon involved. Tag matching and the running-entry text are asserted directly. Removal is
 * table-driven: each row supplies images and the exact list expected back, and one parameterized
 * body runs them all against the same base and build.
 */
#include "update/stack_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mivra::update {
namespace {

constexpr std::string_view kBase = "registry.example.com/nxt";
// Only the last component of a version such as 1.1.18616, whereas ImageTagMatches takes the whole
// tag.
constexpr std::string_view kBuild = "18616";

// Designated initializers must follow the declaration order of the struct, so Id stays before
// RepoTags.
docker::ImageSummary image(std::string id, std::vector<std::string> tags) {
  return {.Id = std::move(id), .RepoTags = std::move(tags)};
}

TEST(ImageTagMatchesTest, ComparesTheTagExactly) {
  EXPECT_EQ(ImageTagMatches("registry.example.com/nxt/api:1.1.18616", "1.1.18616"), true);
  EXPECT_EQ(ImageTagMatches("registry.example.com/nxt/api:1.1.18615", "1.1.18616"), false);
  // The wanted tag is a prefix of this one, so a prefix or substring comparison would wrongly
  // match.
  EXPECT_EQ(ImageTagMatches("registry.example.com/nxt/api:1.1.186160", "1.1.18616"), false);
  // A registry's port is no tag: the tag follows the colon after the last slash.
  EXPECT_EQ(ImageTagMatches("127.0.0.1:5000/nxt/api:1.1.18616", "1.1.18616"), true);
  EXPECT_EQ(ImageTagMatches("127.0.0.1:5000/nxt/api:1.1.18615", "1.1.18616"), false);
}

struct RemovalCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  std::string name;
  std::vector<docker::ImageSummary> images;
  // Compared as a whole vector, so order and repeats count.
  std::vector<std::string> removed;
};

class ImagesForRemovalTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(ImagesForRemovalTest, ChoosesUntaggedAndOlderBuilds) {
  EXPECT_EQ(ImagesForRemoval(GetParam().images, kBase, kBuild), GetParam().removed);
}

const std::string kOld = std::string(kBase) + "/api:1.1.18500";
const std::string kCurrent = std::string(kBase) + "/api:1.1.18616";

// In the last row one image has two stale tags and a current one: its id is expected before each
// stale tag, giving four entries, and kCurrent is absent.
INSTANTIATE_TEST_SUITE_P(
    Table, ImagesForRemovalTest,
    ::testing::Values(RemovalCase{"OlderBuildGoesIdThenTag", {image("sha256:old", {kOld})}, {"sha256:old", kOld}},
                      RemovalCase{"CurrentBuildStays", {image("sha256:new", {kCurrent})}, {}},
                      RemovalCase{"UntaggedGoesById",
                                  {image("sha256:a", {}), image("sha256:b", {"<none>:<none>"})},
                                  {"sha256:a", "sha256:b"}},
                      RemovalCase{"InfrastructureTagsStay",
                                  {image("sha256:r", {std::string(kBase) + "/redis:5.0-alpine"}),
                                   image("sha256:i", {std::string(kBase) + "/influxdb:1.7-alpine"}),
                                   image("sha256:q", {std::string(kBase) + "/rabbitmq:3.8.0-management-alpine"}),
                                   image("sha256:p", {std::string(kBase) + "/postgres:12.2-alpine"})},
                                  {}},
                      RemovalCase{
                          "OtherRegistriesStay",
                          {image("sha256:o", {"docker.io/library/busybox:latest", "other.example.com/nxt/api:1.0.0"})},
                          {}},
                      RemovalCase{"EachStaleTagOfAnImage",
                                  {image("sha256:m", {kOld, std::string(kBase) + "/workers:1.1.18500", kCurrent})},
                                  {"sha256:m", kOld, "sha256:m", std::string(kBase) + "/workers:1.1.18500"}}),
    [](const ::testing::TestParamInfo<RemovalCase>& param_info) { return param_info.param.name; });

// Pins the exact text, so a change of wording or spacing fails here.
TEST(ApiRunningEntryTest, IsTheLineTheApiLogsAtStart) {
  EXPECT_EQ(ApiRunningEntry("1.1.18616"), "api service running 1.1.18616");
}

}  // namespace
}  // namespace mivra::update
