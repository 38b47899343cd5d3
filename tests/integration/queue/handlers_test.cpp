#include "queue/handlers.h"

#include <amqp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/build_info.h"
#include "queue/consumers.h"
#include "queue/task_payloads.h"
#include "queue/update_task_producer.h"
#include "queue/version_install.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/rabbitmq_broker.h"
#include "support/rabbitmq_client.h"
#include "support/test_log.h"
#include "unit/update/update_server.h"
#include "update/update_lock.h"

namespace mivra::queue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RabbitBroker;

constexpr const char* kOldVersion = "1.1.0";
// The version the version stub reports.
constexpr const char* kStubVersion = "1.2.0";

std::string text(const amqp_bytes_t& bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

// A message as a plain client reads it, properties included.
struct Fetched {
  std::string body;
  std::string content_type;
  int delivery_mode = 0;
  bool expiration = false;
};

// A plain AMQP client of the test: publishes tasks, reads statuses and counts messages.
class PlainClient {
 public:
  explicit PlainClient(const RabbitBroker& broker) : state_(amqp_new_connection()) {
    ok_ = testing::OpenBrokerClient(state_, broker);
  }
  ~PlainClient() {
    if (ok_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // Declares and binds the queue of `kind` as the consumers do, so that nothing published is lost while
  // they connect, and publishes `body` to it.
  void Publish(std::string_view kind, const std::string& body) {
    const std::string queue = ConsumerQueueName(kind);
    declare(queue, true);
    amqp_queue_bind(state_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("amq.direct"),
                    amqp_cstring_bytes(queue.c_str()), amqp_empty_table);
    amqp_basic_publish(state_, 1, amqp_cstring_bytes("amq.direct"), amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr,
                       amqp_cstring_bytes(body.c_str()));
  }

  // Empties the status queue.
  void PurgeStatuses() {
    declare(std::string(kUpdateTaskQueue), false);
    amqp_queue_purge(state_, 1, amqp_cstring_bytes(kUpdateTaskQueue.data()));
  }

  // Takes up to `count` statuses, waiting for them with a generous limit.
  std::vector<Fetched> Statuses(std::size_t count) {
    std::vector<Fetched> fetched;
    core::Poll(core::Context::Background(), 50ms, 120s, [&] {
      const amqp_rpc_reply_t got = amqp_basic_get(state_, 1, amqp_cstring_bytes(kUpdateTaskQueue.data()), 1);
      if (got.reply_type != AMQP_RESPONSE_NORMAL || got.reply.id != AMQP_BASIC_GET_OK_METHOD) return false;
      amqp_message_t message{};
      if (amqp_read_message(state_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return true;
      fetched.push_back({text(message.body), text(message.properties.content_type), message.properties.delivery_mode,
                         (message.properties._flags & AMQP_BASIC_EXPIRATION_FLAG) != 0});
      amqp_destroy_message(&message);
      return fetched.size() >= count;
    });
    return fetched;
  }

  // The status bodies of `Statuses`.
  std::vector<std::string> Bodies(std::size_t count) {
    std::vector<std::string> bodies;
    for (const Fetched& status : Statuses(count)) bodies.push_back(status.body);
    return bodies;
  }

  // The messages ready on the queue of `kind`.
  std::uint32_t Ready(std::string_view kind) {
    const std::string queue = ConsumerQueueName(kind);
    const amqp_queue_declare_ok_t* declared =
        amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    return declared != nullptr ? declared->message_count : 0xffffffff;
  }

 private:
  void declare(const std::string& queue, bool dead_letter) {
    amqp_table_entry_t entries[] = {{amqp_cstring_bytes("x-dead-letter-exchange"),
                                     {AMQP_FIELD_KIND_UTF8, {.bytes = amqp_cstring_bytes("amq.direct")}}},
                                    {amqp_cstring_bytes("x-dead-letter-routing-key"),
                                     {AMQP_FIELD_KIND_UTF8, {.bytes = amqp_cstring_bytes("expired-task")}}}};
    const amqp_table_t args = dead_letter ? amqp_table_t{2, entries} : amqp_empty_table;
    amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, args);
  }

  amqp_connection_state_t state_;
  bool ok_ = false;
};

// The status line of a task, as the control plane reads it.
std::string status(int id, const std::string& state, const std::string& output = "") {
  return core::Sprintf(R"({"id":%d,"data":{"status":"%s","output":"%s","progress":%d}})", id, state, output,
                       state == "running" ? 0 : 100);
}

// The consumers of the update service on a private broker, with the heavy steps replaced by fakes
// that record what they were asked.
class HandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new RabbitBroker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    MIVRA_REQUIRE_PEER(broker_->WhyNot());
    testing::ClearTestLog();
    build::SetVersion(kOldVersion);
    client_.emplace(*broker_);
    client_->PurgeStatuses();
    std::filesystem::copy_file(broker_->CertificateFile(), dir_ / "cert.crt");
    conf_.App.Host = "127.0.0.1";
    conf_.App.ConfigFile = dir_ / "config.yml";
    conf_.Storage.CertFiles = dir_.Path();
    conf_.Ampq = {.AmpqPort = broker_->Port(),
                  .AmpqExchange = "amq.direct",
                  .AmpqUser = RabbitBroker::kUser,
                  .AmpqPassword = RabbitBroker::kPassword};
  }

  void TearDown() override {
    running_.Cancel();
    StopConsumers();
    consuming_ = {};
    build::SetVersion(build::Original().Version);
  }

  // Starts the three consumers with the fake steps.
  void start() {
    TaskSteps steps([this](const core::Context&) {
      record("reconfigure");
      return reconfigure_result_;
    });
    steps.load_config = [this]() -> core::Result<config::Config> {
      record("load config");
      return conf_;
    };
    steps.backup = [this](const std::string& version) -> core::Result<void> {
      record("backup " + version);
      return {};
    };
    steps.install_version = [this](const core::Context& context, const std::string& version,
                                   const std::string& url) -> core::Result<void> {
      record("install " + version);
      return install_ ? install_(context, version, url) : core::Result<void>{};
    };
    steps.restart_service = [this](const core::Context&) -> core::Result<void> {
      record("restart");
      if (restarted_version_) build::SetVersion(*restarted_version_);
      return {};
    };
    steps.stack_version_match = [this](const core::Context&) -> core::Result<bool> {
      record(locked("stack version match"));
      return stack_matches_.load();
    };
    steps.download_images = [this](const core::Context&) -> core::Result<void> {
      record(locked("download images"));
      return {};
    };
    steps.update_stack = [this](const core::Context&) -> core::Result<void> {
      record(locked("update stack"));
      return update_result_;
    };
    consuming_ = std::jthread([this, steps] { StartConsumers(running_, conf_, steps); });
  }

  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // `call`, marked when the update lock is not held while it runs.
  static std::string locked(const std::string& call) {
    if (!update::UpdateLock().try_lock()) return call;
    update::UpdateLock().unlock();
    return call + " without the update lock";
  }

  static RabbitBroker* broker_;
  const core::Context running_ = core::Context::Background().WithCancel();  // the consumers' life
  testing::ScratchDir dir_;
  std::optional<PlainClient> client_;
  config::Config conf_;
  core::Result<void> reconfigure_result_;
  core::Result<void> update_result_;
  std::atomic<bool> stack_matches_ = true;
  std::optional<std::string> restarted_version_;  // the version the restarted service runs
  std::function<core::Result<void>(const core::Context&, const std::string&, const std::string&)> install_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::jthread consuming_;
};

RabbitBroker* HandlersTest::broker_ = nullptr;

TEST_F(HandlersTest, RunUpdateReportsPersistentStatusesByteForByteAndAcknowledges) {
  update_result_ = std::unexpected(core::Error("image <api> & \"co\" missing"));
  start();
  client_->Publish(kRunUpdate, R"({"task_id":8})");

  const auto statuses = client_->Statuses(2);
  ASSERT_EQ(statuses.size(), 2U) << testing::TestLogContents();
  EXPECT_EQ(statuses[0].body, status(8, "running"));
  EXPECT_EQ(statuses[1].body, R"({"id":8,"data":{"status":"failed","output":"failed to update stack with error: )"
                              R"(image \u003capi\u003e \u0026 \"co\" missing","progress":100}})");
  for (const Fetched& fetched : statuses) {
    EXPECT_EQ(fetched.content_type, "text/plain");
    EXPECT_EQ(fetched.delivery_mode, 2);
    EXPECT_FALSE(fetched.expiration);
  }
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("task with id: '8' failed with output: \"failed to update stack with error: image <api>"));

  update_result_ = {};
  client_->Publish(kRunUpdate, R"({"task_id":9})");
  EXPECT_THAT(client_->Bodies(2),
              ElementsAre(status(9, "running"), status(9, "done", "The system was updated to version 1.1.0.")));
  StopConsumers();
  EXPECT_EQ(client_->Ready(kRunUpdate), 0U);
  EXPECT_THAT(calls(), ElementsAre("update stack", "update stack"));
}

TEST_F(HandlersTest, ChangeHostnameRefusesEmptyAndInvalidNamesAndReconfiguresForAValidOne) {
  start();
  client_->Publish(kChangeHostname, R"({"task_id":3,"hostname":""})");
  client_->Publish(kChangeHostname, R"({"task_id":4,"hostname":"cp.example.com; reboot"})");
  client_->Publish(kChangeHostname, R"({"task_id":5,"hostname":"cp.example.com"})");

  EXPECT_THAT(
      client_->Bodies(6),
      ElementsAre(status(3, "running"), status(3, "failed", "Failed to change hostname: hostname is empty string"),
                  status(4, "running"),
                  status(4, "failed",
                         R"(Failed to change hostname: hostname \"cp.example.com; reboot\" )"
                         "is not a valid host name or IP address"),
                  status(5, "running"), status(5, "done", "Application hostname changed to cp.example.com")));
  EXPECT_THAT(calls(), ElementsAre("load config", "load config", "load config", "reconfigure"));
  EXPECT_THAT(testing::ReadFile(conf_.App.ConfigFile), HasSubstr("host: \"cp.example.com\"\n"));
  StopConsumers();
  EXPECT_EQ(client_->Ready(kChangeHostname), 0U);
}

TEST_F(HandlersTest, ChangeHostnameReportsAFailedReconfiguration) {
  reconfigure_result_ = std::unexpected(core::Error("stack is gone"));
  start();
  client_->Publish(kChangeHostname, R"({"task_id":6,"hostname":"10.1.2.3"})");
  EXPECT_THAT(
      client_->Bodies(2),
      ElementsAre(status(6, "running"),
                  status(6, "failed", "Failed to change hostname: failed to reconfigure stack: stack is gone")));
}

TEST_F(HandlersTest, PrepareUpdateOfTheRunningVersionDownloadsOnlyWhenTheStackDiffers) {
  start();
  client_->Publish(kPrepareUpdate, R"({"task_id":10,"version":"1.1.0","installer_url":"https://127.0.0.1:1/i"})");
  EXPECT_THAT(client_->Bodies(2), ElementsAre(status(10, "running"),
                                              status(10, "done", "The system is ready for update to version 1.1.0.")));
  EXPECT_THAT(calls(), ElementsAre("stack version match"));

  stack_matches_ = false;
  client_->Publish(kPrepareUpdate, R"({"task_id":11,"version":"1.1.0","installer_url":"https://127.0.0.1:1/i"})");
  EXPECT_THAT(client_->Bodies(2), ElementsAre(status(11, "running"),
                                              status(11, "done", "The system is ready for update to version 1.1.0.")));
  EXPECT_THAT(calls(), ElementsAre("stack version match", "stack version match", "download images"));
}

TEST_F(HandlersTest, PrepareUpdateOfANewerVersionReplacesTheProgramAndFinishesAfterTheRestart) {
  restarted_version_ = "1.2.0";
  stack_matches_ = false;
  start();
  client_->Publish(kPrepareUpdate, R"({"task_id":12,"version":"1.2.0","installer_url":"https://127.0.0.1:1/i"})");

  EXPECT_THAT(client_->Bodies(3), ElementsAre(status(12, "running"), status(12, "running"),
                                              status(12, "done", "The system is ready for update to version 1.2.0.")));
  EXPECT_THAT(calls(),
              ElementsAre("backup 1.1.0", "install 1.2.0", "restart", "stack version match", "download images"));
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("version \"1.1.0\" going to restart after self-update to \"1.2.0\""));
  StopConsumers();
  EXPECT_EQ(client_->Ready(kPrepareUpdate), 0U);
}

TEST_F(HandlersTest, PrepareUpdateRedeliveredToAServiceStillAtTheOldVersionFails) {
  start();
  client_->Publish(kPrepareUpdate, R"({"task_id":13,"version":"1.2.0","installer_url":"https://127.0.0.1:1/i"})");

  EXPECT_THAT(client_->Bodies(3),
              ElementsAre(status(13, "running"), status(13, "running"),
                          status(13, "failed",
                                 R"(failed to update installer binary to new version \"1.2.0\" from url )"
                                 R"(\"https://127.0.0.1:1/i\")")));
  EXPECT_THAT(calls(), ElementsAre("backup 1.1.0", "install 1.2.0", "restart"));
}

TEST_F(HandlersTest, PrepareUpdateRefusesAPlainHttpLocationAndAnExecutableOfAnotherVersion) {
  const std::string old_program = testing::ReadFile(VERSION_STUB_PATH) + "#old";
  const std::string executable = dir_ / "installer";
  testing::WriteFile(executable, old_program);
  std::filesystem::permissions(executable, std::filesystem::perms(0755));
  testing::UpdateServer server;
  server.Serve("/installer", testing::ReadFile(VERSION_STUB_PATH) + "#new");
  install_ = [&executable](const core::Context& context, const std::string& version, const std::string& url) {
    return InstallVersion(context, version, url, executable);
  };
  start();
  client_->Publish(kPrepareUpdate, R"({"task_id":14,"version":"1.3.0","installer_url":"http://127.0.0.1:1/i"})");
  client_->Publish(kPrepareUpdate,
                   core::Sprintf(R"({"task_id":15,"version":"1.3.0","installer_url":"%s"})", server.Url("/installer")));

  EXPECT_THAT(
      client_->Bodies(4),
      ElementsAre(status(14, "running"),
                  status(14, "failed",
                         R"(failed to update installer binary to new version \"1.3.0\" from url )"
                         R"(\"http://127.0.0.1:1/i\": the download location is not an HTTPS address)"),
                  status(15, "running"),
                  status(15, "failed",
                         core::Sprintf(R"(failed to update installer binary to new version \"1.3.0\" from url \"%s\": )"
                                       R"(downloaded installer reports version \"%s\" instead of \"1.3.0\")",
                                       server.Url("/installer"), kStubVersion))));
  EXPECT_THAT(calls(), ElementsAre("backup 1.1.0", "install 1.3.0"));
  EXPECT_TRUE(testing::ReadFile(executable) == old_program);
  std::set<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    beside.insert(entry.path().filename().string());
  }
  EXPECT_EQ(beside, (std::set<std::string>{"cert.crt", "installer"}));
  StopConsumers();
  EXPECT_EQ(client_->Ready(kPrepareUpdate), 0U);
}

TEST_F(HandlersTest, InstallVersionPutsTheProgramOfTheAskedVersionInPlace) {
  const std::string executable = dir_ / "installer";
  testing::WriteFile(executable, "#!/bin/sh\n");
  std::filesystem::permissions(executable, std::filesystem::perms(0755));
  testing::UpdateServer server;
  const std::string new_program = testing::ReadFile(VERSION_STUB_PATH) + "#new";
  server.Serve("/installer", new_program);

  const auto installed =
      InstallVersion(core::Context::Background(), kStubVersion, server.Url("/installer"), executable);
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_TRUE(testing::ReadFile(executable) == new_program);
  EXPECT_EQ(ReportedVersion(core::Context::Background(), executable), kStubVersion);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".installer.staged"));
}

TEST_F(HandlersTest, UnreadablePayloadIsAcknowledgedWithoutAStatus) {
  start();
  client_->Publish(kPrepareUpdate, R"({"task_id":"16","version":"1.1.0"})");
  client_->Publish(kPrepareUpdate, R"({"task_id":17,"version":"1.1.0"})");

  EXPECT_THAT(client_->Bodies(2), ElementsAre(status(17, "running"),
                                              status(17, "done", "The system is ready for update to version 1.1.0.")));
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr(R"(failed to init payload: failed to unmarshal payload "{\"task_id\":\"16\",)"));
  StopConsumers();
  EXPECT_EQ(client_->Ready(kPrepareUpdate), 0U);
}

TEST_F(HandlersTest, TasksWaitWhileTheUpdateLockIsHeld) {
  start();
  std::unique_lock held(update::UpdateLock());
  client_->Publish(kRunUpdate, R"({"task_id":18})");
  client_->Publish(kChangeHostname, R"({"task_id":19,"hostname":"cp.example.com"})");

  const auto running = client_->Bodies(2);
  EXPECT_EQ(std::set(running.begin(), running.end()), (std::set{status(18, "running"), status(19, "running")}));
  EXPECT_THAT(calls(), ElementsAre());
  held.unlock();
  const auto done = client_->Bodies(2);
  EXPECT_EQ(std::set(done.begin(), done.end()),
            (std::set{status(18, "done", "The system was updated to version 1.1.0."),
                      status(19, "done", "Application hostname changed to cp.example.com")}));
}

TEST(TaskPayloadsTest, ReadsKnownKeysOfTheirTypeOnly) {
  struct Case {
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {R"({"task_id":3,"version":"1.2.0","installer_url":"https://x/i","other":[1]})", true},
      {R"({"task_id":null})", true},
      {R"({})", true},
      {R"({"task_id":"3"})", false},
      {R"({"task_id":3.5})", false},
      {R"({"task_id":3,"version":120})", false},
      {R"([3])", false},
      {"not json", false},
  };
  for (const Case& test : cases) {
    const auto payload = ReadPrepareUpdatePayload(test.body);
    EXPECT_EQ(payload.has_value(), test.readable) << test.body;
    if (!payload) {
      EXPECT_THAT(payload.error().Message(),
                  ::testing::StartsWith("failed to unmarshal payload " + core::Quote(test.body) + ": "));
    }
  }
  const auto full = ReadPrepareUpdatePayload(cases[0].body);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->TaskId, 3);
  EXPECT_EQ(full->Version, "1.2.0");
  EXPECT_EQ(full->InstallerUrl, "https://x/i");
}

TEST(TaskPayloadsTest, HostnameSyntax) {
  for (const char* valid : {"cp.example.com", "a", "xn--bcher-kva.example", "10.1.2.3", "2001:db8::1", "a-1.b2"}) {
    EXPECT_TRUE(CheckHostnameSyntax(valid).has_value()) << valid;
  }
  const std::string long_label(64, 'a');
  for (const std::string invalid : {"-a.example", "a-.example", "a..b", ".a", "a.", "a b", "a;b", "a/b", "é.example",
                                    "$(reboot)", long_label.c_str()}) {
    const auto checked = CheckHostnameSyntax(invalid);
    ASSERT_FALSE(checked.has_value()) << invalid;
    EXPECT_EQ(checked.error().Message(),
              "hostname " + core::Quote(invalid) + " is not a valid host name or IP address");
  }
}

TEST(TaskPayloadsTest, OnlyHttpsUrlsAreDownloadLocations) {
  EXPECT_TRUE(IsHttpsUrl("https://example.com/installer"));
  EXPECT_TRUE(IsHttpsUrl("HTTPS://example.com/installer"));
  for (const char* refused : {"http://example.com/installer", "https://", "ftp://x/i", "/tmp/installer", ""}) {
    EXPECT_FALSE(IsHttpsUrl(refused)) << refused;
  }
}

}  // namespace
}  // namespace mivra::queue
