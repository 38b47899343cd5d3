/*
 * Keeps one broker connection on an owner thread and lets other threads use it through a list of
 * commands. A thread that publishes, registers a consumer or acknowledges hands over an action,
 * wakes the owner through an eventfd and blocks until the result comes back. The owner alternates
 * between running those actions and reading deliveries, which it sorts by consumer tag; each
 * consumer's own thread then runs the handler. When the connection breaks, the owner fails the
 * waiting commands, connects again and re-registers the consumers. One mutex guards the shared
 * state and is not held while an action or a handler runs.
 */
#include "queue/queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/host_address.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "core/unique_fd.h"
#include "queue/amqp_connection.h"

namespace mivra::queue {
namespace {

// Work done with the connection on the owner thread.
using Action = std::function<core::Result<void>(AmqpConnection&)>;

// Work for the owner thread, waited for by the thread that handed it over.
struct Command {
  // Connections are counted from 1, which leaves 0 free. Acknowledgements carry the number of the
  // connection their delivery came on, because delivery tags start over on a new channel: tag 3 of
  // connection 1 is another message than tag 3 of connection 2.
  std::uint64_t connection = 0;  // the connection it belongs to; 0 for whichever is open
  Action action;
  std::promise<core::Result<void>> done;
};

// A delivery waiting for its handler, with the connection it came on.
struct Pending {
  Delivery delivery;
  std::uint64_t connection = 0;
};

// A registered handler, its deliveries and the thread that runs it.
struct ConsumerStream {
  Consumer handler;
  std::string tag;              // consumer tag on the open connection; empty while unregistered
  std::deque<Pending> pending;  // deliveries in arrival order
  // Used with the queue's mutex; this variant can also be ended by the stop token of the
  // consumer's thread.
  std::condition_variable_any ready;
  std::jthread thread;
};

}  // namespace

class Queue::State {
 public:
  // Stores the settings and creates the eventfd without dialling. The eventfd is non-blocking so
  // that drainWake returns at once when nothing was written.
  State(const std::string& name, QueueArgs args, QueueSettings settings, std::string address)
      : name_(name),
        key_(name),
        args_(std::move(args)),
        settings_(std::move(settings)),
        dial_{.address = std::move(address),
              .port = static_cast<std::uint16_t>(settings_.port),
              .user = settings_.user,
              .password = settings_.password,
              .certificate_host = settings_.host,
              .pinned_certificate_file = settings_.certificate_file,
              .heartbeat = settings_.heartbeat,
              .timeout = settings_.dial_timeout},
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Connects as Init describes; fails only when `context` ends.
  core::Result<void> connect(const core::Context& context) {
    auto& log = logger::Get();
    while (true) {
      // Called without the mutex, which connectOnce takes itself to store the queue's name.
      auto connection = connectOnce();
      if (connection) {
        {
          std::lock_guard lock(mutex_);
          connection_ = std::move(*connection);
          // The new number makes acknowledgements still held by handlers of an earlier connection
          // fail in submit instead of reaching this one.
          ++generation_;
          connected_ = true;
          reconnecting_ = false;
        }
        changed_.notify_all();
        return {};
      }
      log.Errorf("connection to rabbitmq failed. Retrying in 1 sec... %s", connection.error());
      {
        std::lock_guard lock(mutex_);
        reconnecting_ = true;
      }
      // An ended context is the one way out of this loop without a connection.
      if (!context.SleepFor(settings_.retry_interval)) return std::unexpected(*context.Err());
    }
  }

  // Starts the owner thread over the connection `connect` opened.
  void start() {
    // Must follow a successful connect, since own uses connection_ without checking it.
    owner_ = std::jthread([this] { own(); });
  }

  void consume(Consumer handler) {
    auto& log = logger::Get();
    log.Infof("registering consumer...");
    auto stream = std::make_shared<ConsumerStream>();
    stream->handler = std::move(handler);
    // Registration runs on the thread that also reads deliveries, so the stream is in consumers_
    // before route looks for the owner of its first delivery.
    auto registered = submit(0, [this, stream](AmqpConnection& connection) -> core::Result<void> {
      auto tag = connection.Consume(name());
      if (!tag) return std::unexpected(tag.error());
      std::lock_guard lock(mutex_);
      stream->tag = *tag;
      // The thread gets a plain pointer, because a shared one would let the stream keep itself
      // alive through the thread it owns.
      stream->thread = std::jthread([this, raw = stream.get()](std::stop_token stop) { deliver(*raw, stop); });
      consumers_.push_back(stream);
      return {};
    });
    if (!registered) log.Errorf("Consuming messages from queue failed: %s", registered.error());
    log.Infof("consumer registered! processing messages...");
    if (!registered) log.Errorf("Failed to execute message consumer with error: %s", registered.error());
  }

  // Waits in steps of send_wait with a warning at each, and goes on early when connect or close
  // signals. With steps of 5 seconds, a reconnection that takes 12 seconds is logged three times,
  // at 0, 5 and 10 seconds.
  void send(const std::string& message, std::chrono::milliseconds expiration) {
    auto& log = logger::Get();
    std::unique_lock lock(mutex_);
    while (reconnecting_ && !closed_) {
      log.Warnf("trying to resend message: %q while amqp reconnecting", message);
      changed_.wait_for(lock, settings_.send_wait, [this] { return !reconnecting_ || closed_; });
    }
    // submit locks the same mutex, so it is released first. If the connection is lost from here
    // on, the publication fails and is logged, not tried again.
    lock.unlock();
    // The message can be captured by reference because submit returns only once the action has run
    // or can no longer run.
    auto sent = submit(0, [this, &message, expiration](AmqpConnection& connection) {
      return connection.Publish(settings_.exchange, name(), message, expiration);
    });
    if (!sent) log.Errorf("failed to send message to rabbitmq %q: %s", message, sent.error());
  }

  // Ends the owner thread first and the consumers' threads after it. Once closed_ is set no new
  // command gets in and the waiting ones are failed, so a handler blocked in submit can finish and
  // be joined. A second call returns at once, which lets the destructor follow an explicit Close.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      logger::Get().Infof("closing connection %s", name_);
      closed_ = true;
      failCommands("queue is closed");
    }
    // Ends a reconnection in progress, while the wake after it ends a wait for deliveries; the
    // owner may be in either.
    lifetime_.Cancel();
    wake();
    changed_.notify_all();
    if (owner_.joinable()) owner_.join();
    // Copied after the owner has ended, because registrations run there and could still add a
    // stream. The joins happen outside the mutex, which the consumers' threads need in order to
    // finish.
    std::vector<std::shared_ptr<ConsumerStream>> consumers;
    {
      std::lock_guard lock(mutex_);
      consumers = consumers_;
    }
    for (const auto& stream : consumers) {
      stream->thread.request_stop();
      if (stream->thread.get_id() == std::this_thread::get_id()) {
        stream->thread.detach();  // a handler closing its own queue ends after it returns
      } else if (stream->thread.joinable()) {
        stream->thread.join();
      }
    }
  }

  std::string name() const {
    std::lock_guard lock(mutex_);
    return name_;
  }

 private:
  // One attempt: dial, open the channel, declare and bind.
  core::Result<std::unique_ptr<AmqpConnection>> connectOnce() {
    auto& log = logger::Get();
    log.Infof("connecting to rabbitmq on %q",
              core::Sprintf("amqps://%s@%s:%d/", settings_.user, dial_.address, settings_.port));
    auto connection = AmqpConnection::Dial(dial_);
    if (!connection) return connection;
    log.Infof("connection established...");
    if (auto channel = (*connection)->OpenChannel(); !channel) {
      log.Errorf("failed opening channel: %s", channel.error());
      return std::unexpected(channel.error());
    }
    // Every attempt declares the name asked for, not the one confirmed earlier, so a reconnection
    // repeats the first set-up.
    auto declared = (*connection)->DeclareQueue(key_, args_);
    if (!declared) {
      log.Errorf("queue %q declaration failed: %s", key_, declared.error());
      return std::unexpected(declared.error());
    }
    {
      std::lock_guard lock(mutex_);
      name_ = *declared;
    }
    if (auto bound = (*connection)->BindQueue(*declared, settings_.exchange, key_); !bound) {
      log.Errorf("queue %q declaration failed: %s", key_, bound.error());
      return std::unexpected(bound.error());
    }
    return connection;
  }

  // The owner thread: runs the handed-over work, reads deliveries, reconnects, and closes at the end.
  void own() {
    // The longest wait for a delivery is a quarter of the heartbeat in whole seconds, but at least
    // 100 milliseconds: a heartbeat of 10 seconds gives 2 seconds, while 3 seconds divide to 0 and
    // take the lower limit.
    const auto tick = std::max<std::chrono::milliseconds>(settings_.heartbeat / 4, std::chrono::milliseconds(100));
    while (true) {
      runCommands();
      if (isClosed()) break;
      auto next = connection_->NextDelivery(wake_.Get(), tick);
      // submit queues its command before it wakes the owner, so work whose wake is swallowed here
      // is found by the next runCommands, and a wake that comes later ends the next wait.
      drainWake();
      if (!next) {
        lose();
        if (isClosed()) break;
        logger::Get().Errorf("reconnecting after connection closed: %s", next.error());
        // Fails only after close has cancelled lifetime_; connection_ is empty then and shutDown
        // has nothing to close.
        if (!connect(lifetime_)) break;
        recoverConsumers();
      } else if (*next) {
        route(std::move(**next));
      }
    }
    shutDown();
  }

  // Hands the action to the owner thread and blocks until it is answered. On the owner thread
  // itself this would wait forever, which is why recoverConsumers uses the connection directly.
  // The checks and the push share one lock with close and lose, which fail the waiting commands
  // under it, so no command slips in behind them unanswered.
  core::Result<void> submit(std::uint64_t connection, Action action) {
    auto command = std::make_shared<Command>(Command{connection, std::move(action), {}});
    // Taken before the push, which moves the command away.
    auto done = command->done.get_future();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(core::Error("queue is closed"));
      if (!connected_ || (connection != 0 && connection != generation_)) {
        return std::unexpected(core::Error("connection is closed"));
      }
      commands_.push_back(std::move(command));
    }
    wake();
    return done.get();
  }

  // Runs the waiting commands in the order they came. Each leaves the list before it runs, so
  // failCommands cannot answer the same promise again, which would throw.
  void runCommands() {
    while (true) {
      std::shared_ptr<Command> command;
      {
        std::lock_guard lock(mutex_);
        if (commands_.empty() || !connected_) return;
        command = std::move(commands_.front());
        commands_.pop_front();
        if (command->connection != 0 && command->connection != generation_) {
          command->done.set_value(std::unexpected(core::Error("connection is closed")));
          continue;
        }
      }
      // The mutex is free here because the action that registers a consumer locks it.
      command->done.set_value(command->action(*connection_));
    }
  }

  // Fails every waiting command; the caller holds the mutex.
  void failCommands(const std::string& why) {
    for (const auto& command : commands_) command->done.set_value(std::unexpected(core::Error(why)));
    commands_.clear();
  }

  // Forgets the connection that closed: its deliveries and waiting work go with it.
  void lose() {
    {
      std::lock_guard lock(mutex_);
      connected_ = false;
      reconnecting_ = true;  // Send waits rather than fail while the next connection is made
      failCommands("connection is closed");
      // The broker requeues what a closed connection left unacknowledged, so deliveries kept here
      // would be handled twice. One already with its handler stays there, and its acknowledgement
      // ends in acknowledgementLost.
      for (const auto& stream : consumers_) {
        stream->tag.clear();
        stream->pending.clear();
      }
    }
    connection_.reset();
  }

  // Runs on the owner thread before it reads from the new connection. A stream whose registration
  // fails keeps an empty tag and gets no deliveries until another reconnection tries it again.
  void recoverConsumers() {
    auto& log = logger::Get();
    std::vector<std::shared_ptr<ConsumerStream>> consumers;
    {
      std::lock_guard lock(mutex_);
      consumers = consumers_;
    }
    for (const auto& stream : consumers) {
      log.Infof("Recovering consumer...");
      auto tag = connection_->Consume(name());
      if (!tag) {
        log.Errorf("Consuming messages from queue failed: %s", tag.error());
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        stream->tag = *tag;
      }
      log.Infof("Consumer recovered! Continuing message processing...");
    }
  }

  // Hands a delivery to its consumer's thread.
  void route(Delivery delivery) {
    std::lock_guard lock(mutex_);
    const auto stream =
        std::ranges::find(consumers_, delivery.consumer_tag, [](const auto& candidate) { return candidate->tag; });
    if (stream == consumers_.end()) return;  // a consumer given up on: the broker redelivers it
    (*stream)->pending.push_back({std::move(delivery), generation_});
    (*stream)->ready.notify_one();
  }

  // A consumer's thread: one delivery at a time, in arrival order, until the queue closes.
  void deliver(ConsumerStream& stream, std::stop_token stop) {
    auto& log = logger::Get();
    while (true) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        if (!stream.ready.wait(lock, stop, [&stream] { return !stream.pending.empty(); })) return;
        next = std::move(stream.pending.front());
        stream.pending.pop_front();
      }
      log.Infof("get message from queue: %q with payload: %q", name(), next.delivery.body);
      const std::uint64_t tag = next.delivery.delivery_tag;
      const std::uint64_t connection = next.connection;
      // A redelivery has a new tag, so it is recognised by its body. The redelivered flag is
      // tested first, so that a fresh message with the same text is still handled.
      if (next.delivery.redelivered && forgetHandled(next.delivery.body)) {
        log.Infof("acknowledging message handled before its connection closed: %q", next.delivery.body);
        auto acked = submit(connection, [tag](AmqpConnection& c) { return c.Ack(tag, false); });
        if (!acked) acknowledgementLost(next.delivery.body, acked.error());
        continue;
      }
      const WrappedAck ack = [this, tag, connection, body = next.delivery.body](bool multiple) {
        auto acked = submit(connection, [tag, multiple](AmqpConnection& c) { return c.Ack(tag, multiple); });
        if (!acked) acknowledgementLost(body, acked.error());
      };
      // Unlike a lost acknowledgement, a lost rejection is not remembered, so the message is
      // handled again when the broker hands it back.
      const WrappedReject reject = [this, tag, connection](bool requeue) {
        auto rejected = submit(connection, [tag, requeue](AmqpConnection& c) { return c.Reject(tag, requeue); });
        if (!rejected) logger::Get().Errorf("failed to reject message: %s", rejected.error());
      };
      stream.handler(next.delivery.body, ack, reject, MessageMeta{next.delivery.redelivered});
    }
  }

  // Logs a failed acknowledgement of a message with `body`; when its connection closed, the broker hands
  // the message back, and that redelivery is acknowledged without handling it again.
  void acknowledgementLost(const std::string& body, const core::Error& error) {
    logger::Get().Errorf("failed to acknowledge message: %s", error);
    std::lock_guard lock(mutex_);
    // A closed queue gets no more redeliveries, so there is nothing to remember for it.
    if (!closed_) handled_.insert(body);
  }

  // Whether a message with `body` was handled and its acknowledgement lost; forgets one such message.
  bool forgetHandled(const std::string& body) {
    std::lock_guard lock(mutex_);
    const auto handled = handled_.find(body);
    if (handled == handled_.end()) return false;
    // Erasing by iterator removes one entry and leaves its equals: after two lost acknowledgements
    // of the same body, two redeliveries are skipped and a third is handled.
    handled_.erase(handled);
    return true;
  }

  // The last step of the owner thread. The connection is already gone when the loop ended during a
  // reconnection. A failure to close the channel is logged and does not keep the connection from
  // being closed.
  void shutDown() {
    if (!connection_) return;
    const std::string queue = name();
    if (auto closed = connection_->CloseChannel(); !closed) {
      logger::Get().Errorf("failed to close channel of queue %q: %s", queue, closed.error());
    }
    if (auto closed = connection_->Close(); !closed) {
      logger::Get().Errorf("failed to close queue connection queue %q: %s", queue, closed.error());
    }
    std::lock_guard lock(mutex_);
    connected_ = false;
    connection_.reset();
  }

  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Adds one to the eventfd's counter, which makes it readable. Wakes that come before a read
  // merge into one, which is enough because runCommands works through the whole list.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof one);
  }

  // One read takes the whole count and sets it back to zero, so three wakes need a single drain.
  void drainWake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wake_.Get(), &count, sizeof count);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // reconnecting_ or closed_ changed
  std::string name_;                 // the name the broker confirmed
  const std::string key_;            // the name asked for, also the routing key
  const QueueArgs args_;
  const QueueSettings settings_;
  // Built from settings_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  const DialOptions dial_;
  const core::UniqueFd wake_;  // wakes the owner thread for new work
  const core::Context lifetime_ = core::Context::Background().WithCancel();
  std::unique_ptr<AmqpConnection> connection_;  // used by the owner thread alone once it runs
  std::uint64_t generation_ = 0;                // counts the connections made
  bool connected_ = false;
  bool reconnecting_ = false;
  bool closed_ = false;
  std::deque<std::shared_ptr<Command>> commands_;
  std::vector<std::shared_ptr<ConsumerStream>> consumers_;
  std::multiset<std::string> handled_;  // bodies of handled messages whose acknowledgement was lost
  // Declared last so that it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread owner_;
};

// Resolvers, heartbeat, waits and timeouts are not taken from the configuration and keep the
// defaults of QueueSettings.
QueueSettings SettingsOf(const config::Config& conf) {
  QueueSettings settings;
  settings.host = conf.App.Host;
  settings.port = conf.Ampq.AmpqPort;
  settings.user = conf.Ampq.AmpqUser;
  settings.password = conf.Ampq.AmpqPassword;
  settings.exchange = conf.Ampq.AmpqExchange;
  settings.certificate_file = conf.GetCertKeyPair().CertFilePath;
  return settings;
}

// Connects on the calling thread and starts the owner only after that succeeded, so a caller never
// gets an unconnected queue.
core::Result<std::unique_ptr<Queue>> Queue::Init(const core::Context& context, const std::string& name,
                                                 const QueueArgs& args, QueueSettings settings) {
  // Registered before connecting, which is when the first log lines about this login are written.
  core::RegisterSecret(settings.password);
  // Resolved once, before settings is moved into the state; later reconnections dial this same
  // address.
  std::string address = config::DialAddress(context, settings.host, settings.resolvers);
  auto state = std::make_unique<State>(name, args, std::move(settings), std::move(address));
  if (auto connected = state->connect(context); !connected) return std::unexpected(connected.error());
  state->start();
  return std::unique_ptr<Queue>(new Queue(std::move(state)));
}

Queue::Queue(std::unique_ptr<State> state) : state_(std::move(state)) {}

Queue::~Queue() { Close(); }

void Queue::Consume(Consumer consumer) { state_->consume(std::move(consumer)); }

void Queue::Send(const std::string& message, std::chrono::milliseconds expiration) {
  state_->send(message, expiration);
}

void Queue::Close() { state_->close(); }

std::string Queue::Name() const { return state_->name(); }

}  // namespace mivra::queue
