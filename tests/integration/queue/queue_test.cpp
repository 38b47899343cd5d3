#include "queue/queue.h"

#include <amqp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/missing_peer.h"
#include "support/rabbitmq_broker.h"
#include "support/rabbitmq_client.h"
#include "support/test_log.h"

namespace mivra::queue {
namespace {

using namespace std::chrono_literals;
using testing::RabbitBroker;

const QueueArgs kDeadLetterArgs = {{"x-dead-letter-exchange", "amq.direct"},
                                   {"x-dead-letter-routing-key", "expired-task"}};

// How often `text` occurs in the test log.
std::size_t logCount(const std::string& text) {
  const std::string log = testing::TestLogContents();
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// Waits until the test log holds `text` at least `count` times.
bool waitForLog(const std::string& text, std::size_t count = 1) {
  return core::Poll(core::Context::Background(), 50ms, 120s, [&] { return logCount(text) >= count; }) ==
         core::PollOutcome::Satisfied;
}

// A message as a plain client reads it from a queue, properties included.
struct Fetched {
  std::string body;
  std::string content_type;
  int delivery_mode = 0;
  std::optional<std::string> expiration;
};

std::string text(const amqp_bytes_t& bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

// Takes `count` messages off `queue` with a client of its own, acknowledging each.
std::vector<Fetched> fetch(const RabbitBroker& broker, const std::string& queue, std::size_t count) {
  std::vector<Fetched> fetched;
  amqp_connection_state_t state = amqp_new_connection();
  if (testing::OpenBrokerClient(state, broker)) {
    core::Poll(core::Context::Background(), 50ms, 60s, [&] {
      const amqp_rpc_reply_t got = amqp_basic_get(state, 1, amqp_cstring_bytes(queue.c_str()), /*no_ack=*/1);
      if (got.reply_type != AMQP_RESPONSE_NORMAL || got.reply.id != AMQP_BASIC_GET_OK_METHOD) {
        return false;
      }
      amqp_message_t message{};
      if (amqp_read_message(state, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return true;
      Fetched one{text(message.body), text(message.properties.content_type), message.properties.delivery_mode, {}};
      if ((message.properties._flags & AMQP_BASIC_EXPIRATION_FLAG) != 0) {
        one.expiration = text(message.properties.expiration);
      }
      fetched.push_back(one);
      amqp_destroy_message(&message);
      return fetched.size() >= count;
    });
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state);
  return fetched;
}

class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new RabbitBroker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    MIVRA_REQUIRE_PEER(broker_->WhyNot());
    testing::ClearTestLog();
  }

  // Settings that dial the test broker by address and accept its certificate as the pinned one.
  static QueueSettings settings() {
    QueueSettings settings;
    settings.host = "127.0.0.1";
    settings.port = broker_->Port();
    settings.user = RabbitBroker::kUser;
    settings.password = RabbitBroker::kPassword;
    settings.certificate_file = broker_->CertificateFile();
    return settings;
  }

  static std::unique_ptr<Queue> init(const std::string& name, const QueueArgs& args,
                                     QueueSettings queue_settings = settings()) {
    auto queue = Queue::Init(core::Context::Background(), name, args, std::move(queue_settings));
    EXPECT_TRUE(queue.has_value()) << queue.error().Message();
    return queue ? std::move(*queue) : nullptr;
  }

  // The line of `queue` in rabbitmqctl's list of queues with `columns`.
  static std::string queueLine(const std::string& queue, const std::vector<std::string>& columns) {
    std::vector<std::string> args = {"list_queues", "-q", "--no-table-headers", "name"};
    args.insert(args.end(), columns.begin(), columns.end());
    std::istringstream lines(broker_->Control(args));
    for (std::string line; std::getline(lines, line);) {
      if (line == queue || line.starts_with(queue + "\t")) return line;
    }
    return "";
  }

  static RabbitBroker* broker_;
};

RabbitBroker* QueueTest::broker_ = nullptr;

TEST_F(QueueTest, DeclaresConsumerAndStatusQueuesWithTheirBindings) {
  auto consumer = init("installer-run-update-v1", kDeadLetterArgs);
  auto status = init("update-task", {});
  ASSERT_TRUE(consumer && status);
  EXPECT_EQ(consumer->Name(), "installer-run-update-v1");

  EXPECT_EQ(queueLine("installer-run-update-v1", {"durable", "auto_delete", "exclusive", "arguments"}),
            "installer-run-update-v1\ttrue\tfalse\tfalse\t"
            "[{\"x-dead-letter-exchange\",\"amq.direct\"},{\"x-dead-letter-routing-key\",\"expired-task\"}]");
  EXPECT_EQ(queueLine("update-task", {"durable", "auto_delete", "exclusive", "arguments"}),
            "update-task\ttrue\tfalse\tfalse\t[]");
  const std::string bindings =
      broker_->Control({"list_bindings", "-q", "--no-table-headers", "source_name", "destination_name", "routing_key"});
  EXPECT_NE(bindings.find("amq.direct\tinstaller-run-update-v1\tinstaller-run-update-v1\n"), std::string::npos)
      << bindings;
  EXPECT_NE(bindings.find("amq.direct\tupdate-task\tupdate-task\n"), std::string::npos) << bindings;
}

TEST_F(QueueTest, PublishesPersistentPlainTextWithExpirationOnlyWhenGiven) {
  auto status = init("update-task-properties", {});
  ASSERT_TRUE(status);
  status->Send(R"({"id":3})", 0ms);
  status->Send("later", 60000ms);

  const auto fetched = fetch(*broker_, "update-task-properties", 2);
  ASSERT_EQ(fetched.size(), 2U);
  EXPECT_EQ(fetched[0].body, R"({"id":3})");
  EXPECT_EQ(fetched[0].content_type, "text/plain");
  EXPECT_EQ(fetched[0].delivery_mode, 2);
  EXPECT_EQ(fetched[0].expiration, std::nullopt);
  EXPECT_EQ(fetched[1].expiration, "60000");
}

TEST_F(QueueTest, InitWaitsForABrokerThatIsDownAtStart) {
  broker_->Stop();
  std::optional<core::Result<std::unique_ptr<Queue>>> queue;
  std::jthread initializing(
      [&] { queue = Queue::Init(core::Context::Background(), "installer-down-at-start", {}, settings()); });
  const bool retried = waitForLog("connection to rabbitmq failed. Retrying in 1 sec...", 2);
  broker_->Start();
  initializing.join();
  ASSERT_TRUE(retried);
  ASSERT_TRUE(queue && queue->has_value());
  EXPECT_NE(queueLine("installer-down-at-start", {}), "");
}

TEST_F(QueueTest, FailedBindingClosesEachConnectionBeforeTheNextAttempt) {
  QueueSettings missing_exchange = settings();
  missing_exchange.exchange = "no-such-exchange";
  const core::Context context = core::Context::Background().WithCancel();
  std::optional<core::Result<std::unique_ptr<Queue>>> queue;
  std::jthread initializing([&] { queue = Queue::Init(context, "installer-no-exchange", {}, missing_exchange); });

  ASSERT_TRUE(waitForLog("connection to rabbitmq failed. Retrying in 1 sec...", 3));
  const std::string connections = broker_->Control({"list_connections", "-q", "--no-table-headers", "name"});
  context.Cancel();
  initializing.join();
  EXPECT_LE(std::ranges::count(connections, '\n'), 1) << connections;
  EXPECT_GE(logCount("queue \"installer-no-exchange\" declaration failed: channel closed by the broker: 404"), 3U);
  ASSERT_TRUE(queue.has_value());
  EXPECT_FALSE(queue->has_value());
}

TEST_F(QueueTest, AcceptsThePinnedCertificateOrOneTheSystemRootsVouchFor) {
  const testing::TestIdentity other = testing::MakeCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
  const std::string other_file = testing::WriteFile(broker_->Dir() / "other.pem", other.certificate_pem);
  struct Case {
    const char* name;
    std::string pinned_file;
    std::string roots_file;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"pinned broker certificate", broker_->CertificateFile(), other_file, true},
      {"broker certificate issued by a trusted root", other_file, broker_->CaFile(), true},
      {"neither pinned nor trusted", other_file, other_file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ClearTestLog();
    const testing::ScopedEnv roots("SSL_CERT_FILE", c.roots_file);
    QueueSettings pinned = settings();
    pinned.certificate_file = c.pinned_file;
    const core::Context context = core::Context::Background().WithCancel();
    std::optional<core::Result<std::unique_ptr<Queue>>> queue;
    std::jthread initializing([&] { queue = Queue::Init(context, "installer-trust", {}, pinned); });
    if (!c.connects) {
      EXPECT_TRUE(waitForLog("connection to rabbitmq failed. Retrying in 1 sec...", 2));
      context.Cancel();
    }
    initializing.join();
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ(queue->has_value(), c.connects);
  }
}

TEST_F(QueueTest, EveryTaskIsHandledOnceThroughDroppedConnectionsAndARestart) {
  const std::string name = "installer-prepare-update-v1";
  auto consumer = init(name, kDeadLetterArgs);
  auto producer = init(name, kDeadLetterArgs);
  ASSERT_TRUE(consumer && producer);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> handled;  // the tasks, once acknowledged
  int hold = 5;              // the task whose first delivery waits for `released`
  bool holding = false;
  bool released = false;
  consumer->Consume([&](const std::string& body, const WrappedAck& ack, const WrappedReject&, const MessageMeta&) {
    const int task = std::stoi(body);
    std::unique_lock lock(mutex);
    if (task == hold && !holding) {
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    lock.unlock();
    ack(false);
    lock.lock();
    handled.push_back(task);
    changed.notify_all();
  });
  const auto waitUntil = [&](const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 120s, condition);
  };
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };

  // The broker drops every connection while task 5 is being handled.
  for (int task = 1; task <= 50; ++task) producer->Send(std::to_string(task));
  ASSERT_TRUE(waitUntil([&] { return holding; }));
  broker_->Control({"close_all_connections", "test"});
  ASSERT_TRUE(waitForLog("Consumer recovered! Continuing message processing...", 1));
  ASSERT_TRUE(waitForLog("reconnecting after connection closed: ", 2));
  release();

  // The broker restarts while task 60 is being handled and tasks 71 to 100 are being sent.
  ASSERT_TRUE(waitForLog("acknowledging message handled before its connection closed: \"5\""));
  {
    std::lock_guard lock(mutex);
    hold = 60;
    holding = false;
    released = false;
  }
  for (int task = 51; task <= 70; ++task) producer->Send(std::to_string(task));
  ASSERT_TRUE(waitUntil([&] { return holding; }));
  broker_->Stop();
  ASSERT_TRUE(waitForLog("reconnecting after connection closed: ", 4));
  std::jthread sending([&] {
    for (int task = 71; task <= 100; ++task) producer->Send(std::to_string(task));
  });
  const bool waited = waitForLog("while amqp reconnecting");
  release();
  broker_->Start();
  sending.join();
  EXPECT_TRUE(waited);

  std::set<int> tasks;
  ASSERT_TRUE(waitUntil([&] {
    tasks = std::set(handled.begin(), handled.end());
    return tasks.size() == 100;
  }));
  ASSERT_EQ(core::Poll(core::Context::Background(), 100ms, 60s,
                       [&] {
                         return queueLine(name, {"messages_ready", "messages_unacknowledged"}) == name + "\t0\t0";
                       }),
            core::PollOutcome::Satisfied);
  EXPECT_EQ(*tasks.begin(), 1);
  EXPECT_EQ(*tasks.rbegin(), 100);
  std::lock_guard lock(mutex);
  // The acknowledgements of tasks 5 and 60 went to closed connections; their redeliveries are
  // acknowledged without handling them again.
  EXPECT_EQ(handled.size(), 100U);
  EXPECT_EQ(logCount("failed to acknowledge message: "), 2U);
  EXPECT_EQ(logCount("acknowledging message handled before its connection closed: "), 2U);
}

TEST_F(QueueTest, HandlerLongerThanThreeHeartbeatsKeepsItsConnection) {
  QueueSettings quick = settings();
  quick.heartbeat = 1s;
  auto queue = init("installer-long-handler", {}, quick);
  ASSERT_TRUE(queue);
  std::atomic<bool> done = false;
  queue->Consume([&](const std::string&, const WrappedAck& ack, const WrappedReject&, const MessageMeta&) {
    core::Context::Background().SleepFor(5 * quick.heartbeat);  // the handler's long work
    ack(false);
    done = true;
  });
  queue->Send("long task");

  const std::string timeouts = broker_->Control({"list_connections", "-q", "--no-table-headers", "timeout"});
  EXPECT_EQ(timeouts, "1\n");
  ASSERT_EQ(core::Poll(core::Context::Background(), 100ms, 120s, [&] { return done.load(); }),
            core::PollOutcome::Satisfied);
  ASSERT_EQ(core::Poll(core::Context::Background(), 100ms, 60s,
                       [&] {
                         return queueLine("installer-long-handler", {"messages_ready", "messages_unacknowledged"}) ==
                                "installer-long-handler\t0\t0";
                       }),
            core::PollOutcome::Satisfied);
  EXPECT_EQ(logCount("reconnecting after connection closed"), 0U);
  EXPECT_EQ(logCount("failed to acknowledge message"), 0U);
}

}  // namespace
}  // namespace mivra::queue
