#include "docker/containers.h"

#include <gtest/gtest.h>

#include "docker/console.h"

namespace mivra::docker {
namespace {

TEST(DetailedFormTest, ShowsFieldsInSourceFormAndMasksSecretOutput) {
  const ExecRespResult failed{.ContainerID = "c1",
                              .Error = std::nullopt,
                              .ExecResult = {.StdOut = "s3cret\n", .StdErr = "PHP Deprecated: \"x\"\n", .ExitCode = 0}};
  EXPECT_EQ(
      DetailedForm(failed),
      R"(docker.ExecRespResult{ContainerID:"c1", Error:error(nil), ExecResult:docker.ExecResult{StdOut:"s3cret\n", StdErr:"PHP Deprecated: \"x\"\n", ExitCode:0}})");
  EXPECT_EQ(
      DetailedForm(failed, Output::Secret),
      R"(docker.ExecRespResult{ContainerID:"c1", Error:error(nil), ExecResult:docker.ExecResult{StdOut:"<masked>", StdErr:"PHP Deprecated: \"x\"\n", ExitCode:0}})");

  const ExecRespResult broken{.ContainerID = "c2", .Error = core::Error("No such container: c2"), .ExecResult = {}};
  EXPECT_EQ(
      DetailedForm(broken, Output::Secret),
      R"(docker.ExecRespResult{ContainerID:"c2", Error:"No such container: c2", ExecResult:docker.ExecResult{StdOut:"", StdErr:"", ExitCode:0}})");
  EXPECT_EQ(DetailedForm(ExecResult{.StdOut = "", .StdErr = "", .ExitCode = 3}),
            R"(docker.ExecResult{StdOut:"", StdErr:"", ExitCode:3})");
}

TEST(ConsoleOutputTest, PasswordsAndLoginLinksAreSecret) {
  EXPECT_EQ(ConsoleOutput({"user:create", "YUBiLmM="}), Output::Secret);
  EXPECT_EQ(ConsoleOutput({"auth:link"}), Output::Secret);
  EXPECT_EQ(ConsoleOutput({"updates:check"}), Output::Plain);
  EXPECT_EQ(ConsoleOutput({"settings:uuid", "id"}), Output::Plain);
  EXPECT_EQ(ConsoleOutput({}), Output::Plain);
}

TEST(FilterContainersByServiceTest, KeepsEachMatchingNameInListOrder) {
  const std::vector<ContainerSummary> containers = {
      {.Id = "a", .Names = {"/s_api.1.x"}},
      {.Id = "b", .Names = {"/s_nginx.1.y"}},
      {.Id = "c", .Names = {"/s_api.2.z", "/other/s_api-link"}},
  };
  std::vector<std::string> ids;
  for (const ContainerSummary& container : FilterContainersByService(containers, "s_api")) ids.push_back(container.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "c"}));
}

}  // namespace
}  // namespace mivra::docker
