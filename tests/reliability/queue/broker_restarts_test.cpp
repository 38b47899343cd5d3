// The update service's task consumers through broker restarts: tasks published between restarts, some
// of them in the middle of their handling when the broker stops, each end with exactly one final status.
#include <amqp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "queue/consumers.h"
#include "queue/update_task_producer.h"
#include "support/missing_peer.h"
#include "support/rabbitmq_broker.h"
#include "support/rabbitmq_client.h"
#include "support/test_log.h"
#include "update/update_lock.h"

namespace mivra::queue {
namespace {

using namespace std::chrono_literals;
using testing::RabbitBroker;

// A client of the test on the broker as it runs now: publishes tasks with the broker's confirmation and
// takes the reported statuses.
class BrokerClient {
 public:
  explicit BrokerClient(const RabbitBroker& broker) : state_(amqp_new_connection()) {
    ok_ = testing::OpenBrokerClient(state_, broker) && amqp_confirm_select(state_, 1) != nullptr;
    if (ok_) {
      declare(std::string(kUpdateTaskQueue), amqp_empty_table);
      for (const std::string_view kind : {kChangeHostname, kPrepareUpdate}) {
        // Declared and bound as the consumers do, so that a task published before they connect waits.
        const std::string queue = ConsumerQueueName(kind);
        amqp_table_entry_t entries[] = {{amqp_cstring_bytes("x-dead-letter-exchange"),
                                         {AMQP_FIELD_KIND_UTF8, {.bytes = amqp_cstring_bytes("amq.direct")}}},
                                        {amqp_cstring_bytes("x-dead-letter-routing-key"),
                                         {AMQP_FIELD_KIND_UTF8, {.bytes = amqp_cstring_bytes("expired-task")}}}};
        declare(queue, amqp_table_t{2, entries});
        ok_ = ok_ && amqp_queue_bind(state_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("amq.direct"),
                                     amqp_cstring_bytes(queue.c_str()), amqp_empty_table) != nullptr;
      }
    }
  }
  ~BrokerClient() {
    if (ok_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // Publishes `body` as a persistent task of `kind`; whether the broker confirmed it.
  bool Publish(std::string_view kind, const std::string& body) {
    if (!ok_) return false;
    const std::string queue = ConsumerQueueName(kind);
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = 2;
    if (amqp_basic_publish(state_, 1, amqp_cstring_bytes("amq.direct"), amqp_cstring_bytes(queue.c_str()), 0, 0,
                           &properties, amqp_cstring_bytes(body.c_str())) != AMQP_STATUS_OK) {
      return false;
    }
    amqp_frame_t frame{};
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    return amqp_simple_wait_frame_noblock(state_, &frame, &limit) == AMQP_STATUS_OK &&
           frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD;
  }

  // The statuses reported since the last call, in order.
  std::vector<nlohmann::json> TakeStatuses() {
    std::vector<nlohmann::json> statuses;
    while (ok_) {
      const amqp_rpc_reply_t got = amqp_basic_get(state_, 1, amqp_cstring_bytes(kUpdateTaskQueue.data()), 1);
      if (got.reply_type != AMQP_RESPONSE_NORMAL || got.reply.id != AMQP_BASIC_GET_OK_METHOD) break;
      amqp_message_t message{};
      if (amqp_read_message(state_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      statuses.push_back(nlohmann::json::parse(
          std::string(static_cast<const char*>(message.body.bytes), message.body.len), nullptr, false));
      amqp_destroy_message(&message);
    }
    return statuses;
  }

 private:
  void declare(const std::string& queue, const amqp_table_t& args) {
    ok_ = ok_ && amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, args) != nullptr;
  }

  amqp_connection_state_t state_;
  bool ok_ = false;
};

// The real consumers and handlers of the update service on a private broker. The tasks are ones whose
// handlers end at once without touching the installation: a change of the hostname to an empty one
// and a preparation of another version whose program lies behind plain HTTP; both end failed.
class BrokerRestartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(broker_.WhyNot());
    testing::ClearTestLog();
    std::filesystem::copy_file(broker_.CertificateFile(), broker_.Dir() / "cert.crt");
    conf_.App.Host = "127.0.0.1";
    conf_.Storage.CertFiles = broker_.Dir().Path();
    conf_.Ampq = {.AmpqPort = broker_.Port(),
                  .AmpqExchange = "amq.direct",
                  .AmpqUser = RabbitBroker::kUser,
                  .AmpqPassword = RabbitBroker::kPassword};
    TaskSteps steps([](const core::Context&) -> core::Result<void> {
      ADD_FAILURE() << "no task reconfigures the stack";
      return {};
    });
    steps.load_config = [this]() -> core::Result<config::Config> { return conf_; };
    consuming_ = std::jthread([this, steps] { StartConsumers(running_, conf_, steps); });
  }

  void TearDown() override {
    running_.Cancel();
    StopConsumers();
  }

  // Publishes the tasks `first` to `last` on the running broker: the even ones change the hostname,
  // the odd ones prepare an update.
  void publish(int first, int last) {
    BrokerClient client(broker_);
    for (int id = first; id <= last; ++id) {
      const bool published =
          id % 2 == 0
              ? client.Publish(kChangeHostname, nlohmann::json{{"task_id", id}, {"hostname", ""}}.dump())
              : client.Publish(
                    kPrepareUpdate,
                    nlohmann::json{{"task_id", id}, {"version", "99.0.0"}, {"installer_url", "http://127.0.0.1:1/i"}}
                        .dump());
      ASSERT_TRUE(published) << "task " << id;
    }
  }

  // Takes the statuses reported so far into `statuses_`.
  void takeStatuses() {
    BrokerClient client(broker_);
    for (nlohmann::json& status : client.TakeStatuses()) statuses_.push_back(std::move(status));
  }

  // Whether a handling of a task reported running has not ended yet.
  bool handling() {
    takeStatuses();
    std::map<int, int> open;  // task → handlings begun and not ended
    for (const nlohmann::json& status : statuses_) {
      open[status.value("id", 0)] += status["data"].value("status", "") == "running" ? 1 : -1;
    }
    return std::ranges::any_of(open, [](const auto& task) { return task.second > 0; });
  }

  // Waits with a generous limit until `condition` holds.
  static bool waitUntil(const std::function<bool()>& condition) {
    return core::Poll(core::Context::Background(), 200ms, 5min, condition) == core::PollOutcome::Satisfied;
  }

  // The messages ready and unacknowledged on the queue of `kind`, as rabbitmqctl lists them.
  std::string queueCounts(std::string_view kind) const {
    const std::string queue = ConsumerQueueName(kind);
    std::istringstream lines(broker_.Control(
        {"list_queues", "-q", "--no-table-headers", "name", "messages_ready", "messages_unacknowledged"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(queue + "\t")) return line.substr(queue.size() + 1);
    }
    return "";
  }

  RabbitBroker broker_;
  config::Config conf_;
  const core::Context running_ = core::Context::Background().WithCancel();
  std::jthread consuming_;
  std::vector<nlohmann::json> statuses_;  // every status taken, in order
};

TEST_F(BrokerRestartsTest, HundredTasksThroughThreeRestartsEachEndWithOneFinalStatus) {
  constexpr int kBatch = 25;
  constexpr int kRestarts = 3;
  for (int restart = 0; restart <= kRestarts; ++restart) {
    const int first = restart * kBatch + 1;
    const int last = first + kBatch - 1;
    SCOPED_TRACE(::testing::Message() << "tasks " << first << " to " << last);
    // Held, the update lock keeps a hostname change in its handler across the restart.
    std::unique_lock held(update::UpdateLock());
    ASSERT_NO_FATAL_FAILURE(publish(first, last));
    if (restart < kRestarts) {
      ASSERT_TRUE(waitUntil([&] { return handling(); })) << testing::TestLogContents();
      broker_.Stop();
      broker_.Start();
      ASSERT_EQ(broker_.WhyNot(), "");
    }
  }

  std::map<int, int> finals;  // task → its final statuses
  const auto countFinals = [&] {
    takeStatuses();
    finals.clear();
    for (const nlohmann::json& status : statuses_) {
      if (status["data"].value("status", "") != "running") ++finals[status.value("id", 0)];
    }
  };
  ASSERT_TRUE(waitUntil([&] {
    countFinals();
    return finals.size() >= kBatch * (kRestarts + 1);
  })) << testing::TestLogContents();
  ASSERT_TRUE(waitUntil([&] {
    return queueCounts(kChangeHostname) == "0\t0" && queueCounts(kPrepareUpdate) == "0\t0";
  })) << testing::TestLogContents();
  StopConsumers();
  countFinals();

  std::map<int, int> expected;
  for (int id = 1; id <= kBatch * (kRestarts + 1); ++id) expected[id] = 1;
  EXPECT_EQ(finals, expected) << testing::TestLogContents();
}

}  // namespace
}  // namespace mivra::queue
