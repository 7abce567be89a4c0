/*
 * Exercises channels, signals, Select and the signal-aware send and receive, both when the answer
 * is already there and when the caller has to sleep for it. Blocking cases run the waiting call on
 * a Blocker thread, wait until the kernel reports that thread asleep, then make the change that
 * must wake it. Results that such a thread writes through a captured reference are read only after
 * the Blocker's scope has closed, because the join in its destructor is what orders the write
 * before the read. Handles are copied into the threads, so a side closes only when these copies
 * are gone too.
 */
#include "base/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brindlex {
namespace {

using namespace std::chrono_literals;

// A generous limit: a wait given this deadline is expected to end well before it, so reaching it
// means that something never happened.
Clock::time_point soon() { return Clock::now() + 10s; }

// Waits until thread `tid` sleeps in the kernel, so that a test exercises
// the wake-up of a blocked wait rather than a wait that found its answer.
void wait_until_sleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = soon();
  while (Clock::now() < deadline) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain ")" or spaces, so the search
    // runs from the end. In "7 (a) b) S" the last ")" is at index 7 and the state letter at 9.
    const auto end_of_name = text.rfind(')');
    if (end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] == 'S') return;
    std::this_thread::sleep_for(1ms);
  }
  // FAIL() returns from this helper only; the test that called it is marked failed but runs on.
  FAIL() << "thread " << tid << " never blocked";
}

// Runs `body` on a thread that first reports its id; joins on destruction.
class Blocker {
 public:
  template <class Body>
  explicit Blocker(Body body) {
    auto [tid_tx, tid_rx] = make_channel<pid_t>(1);
    // The id goes out before the body runs, and the channel has a slot for it, so this send does
    // not wait for the constructor to receive.
    thread_ = std::thread([tid_tx = tid_tx, body = std::move(body)]() mutable {
      (void)tid_tx.send(gettid());
      body();
    });
    // Waits for the report, so tid_ is set before anyone can call wait_until_blocked().
    tid_ = *tid_rx.recv();
  }
  // Whatever wakes the body must have happened by now, or this join does not return.
  ~Blocker() { thread_.join(); }
  void wait_until_blocked() const { wait_until_sleeping(tid_); }

 private:
  std::thread thread_;
  pid_t tid_ = 0;
};

TEST(ChannelTest, ClosedForReceiversWhenLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_FALSE(rx.is_disconnected());
  ASSERT_TRUE(copy.try_send(2));
  // Assigning an unconnected handle lets go of the last sender, just as reset() would.
  copy = Sender<int>();
  EXPECT_TRUE(rx.is_disconnected());
  // Values already queued are still delivered, then the end shows.
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(ChannelTest, ClosedForSendersWhenLastReceiverGoes) {
  auto [tx, rx] = make_channel<int>(4);
  Receiver<int> copy = rx;
  rx.reset();
  EXPECT_FALSE(tx.is_disconnected());
  ASSERT_TRUE(tx.send(1));
  // The copy alone kept the channel open after rx went; with it gone, sends fail although there is
  // still room.
  copy.reset();
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.send(2).error(), SendError::Disconnected);
  EXPECT_EQ(tx.try_send(3).error(), SendError::Disconnected);
}

TEST(ChannelTest, QueuedValuesAreDestroyedWhenReceiversGo) {
  auto [tx, rx] = make_channel<SignalSender>(2);
  auto [reply_tx, reply_rx] = make_signal();
  // The queued value is the signal's only sender, so its destruction inside the channel shows up
  // as reply_rx firing.
  ASSERT_TRUE(tx.send(std::move(reply_tx)));
  EXPECT_FALSE(fired(reply_rx));
  rx.reset();
  EXPECT_TRUE(fired(reply_rx));
}

// A queued message holding the last sender of its own channel.
struct Loop {
  Sender<Loop> back;
};

// After tx.reset() the queued Loop owns the only sender, so rx.reset() destroys a value whose
// destructor enters the same channel again. Destroying it under a non-recursive channel lock would
// hang here; reaching the end is the whole check.
TEST(ChannelTest, DroppingValueThatHoldsItsOwnChannelDoesNotDeadlock) {
  auto [tx, rx] = make_channel<Loop>(1);
  ASSERT_TRUE(tx.send(Loop{tx}));
  tx.reset();
  rx.reset();
}

TEST(ChannelTest, RefusedTrySendKeepsValue) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  auto value = std::make_unique<int>(2);
  // std::move is only a cast; a refused try_send must not move from its argument, so value still
  // owns the 2.
  EXPECT_EQ(tx.try_send(std::move(value)).error(), SendError::Full);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 2);
}

TEST(ChannelTest, UnconnectedHandlesAreDisconnected) {
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_EQ(tx.send(1).error(), SendError::Disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_until(soon()).error(), RecvError::Disconnected);
  Select select;
  select.add_recv(rx);
  // A disconnected receiver counts as ready, since receiving from it would return at once; wait()
  // therefore gives index 0 and does not block.
  EXPECT_EQ(select.wait(), 0u);
}

TEST(ChannelTest, BlockingSendWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  auto [sent_tx, sent_rx] = make_channel<bool>(1);
  ASSERT_TRUE(tx.send(1));
  {
    // The 1 already fills the only slot, so this send has to sleep until the test takes it out.
    Blocker sender([tx = tx, sent_tx = sent_tx] { (void)sent_tx.send(tx.send(2).has_value()); });
    sender.wait_until_blocked();
    EXPECT_EQ(sent_rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_TRUE(*sent_rx.recv_until(soon()));
  }
  EXPECT_EQ(*rx.try_recv(), 2);
}

// With no slots there is never room, even while a receiver exists, so losing the last receiver is
// the one thing that can end the blocked send.
TEST(ChannelTest, CapacityZeroNeverAcceptsAndBlockedSendEndsWhenReceiversGo) {
  auto [tx, rx] = make_channel<int>(0);
  EXPECT_EQ(tx.try_send(1).error(), SendError::Full);
  expected<void, SendError> result;
  {
    Blocker sender([&, tx = tx] { result = tx.send(2); });
    sender.wait_until_blocked();
    rx.reset();
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SendError::Disconnected);
}

TEST(ChannelTest, RecvUntilTimesOutButTakesQueuedValuePastDeadline) {
  auto [tx, rx] = make_channel<int>(2);
  const auto deadline = Clock::now() + 20ms;
  EXPECT_EQ(rx.recv_until(deadline).error(), RecvError::Timeout);
  EXPECT_GE(Clock::now(), deadline);

  ASSERT_TRUE(tx.send(5));
  // The queue counts before the clock: the 5 is delivered although the deadline passed a second
  // ago, and below a closed channel reports Disconnected, not Timeout.
  EXPECT_EQ(*rx.recv_until(Clock::now() - 1s), 5);
  tx.reset();
  EXPECT_EQ(rx.recv_until(Clock::now() - 1s).error(), RecvError::Disconnected);
}

TEST(ChannelTest, SendUntilGivesUpOnAFullChannelButTakesRoomMadeInTime) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  const auto deadline = Clock::now() + 20ms;
  EXPECT_EQ(tx.send_until(2, deadline).error(), SendError::Full);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // the refused value is gone

  auto [sent_tx, sent_rx] = make_channel<bool>(1);
  ASSERT_TRUE(tx.send(3));
  {
    Blocker sender([tx = tx, sent_tx = sent_tx] { (void)sent_tx.send(tx.send_until(4, soon()).has_value()); });
    sender.wait_until_blocked();
    EXPECT_EQ(*rx.recv(), 3);
    EXPECT_TRUE(*sent_rx.recv_until(soon()));
  }
  EXPECT_EQ(*rx.try_recv(), 4);
  EXPECT_TRUE(tx.send_until(5, Clock::now() - 1s));  // room: the past deadline does not matter
  rx.reset();
  // The 5 had filled the only slot, yet with the receiver gone the answer is Disconnected at once,
  // not Full after the deadline.
  EXPECT_EQ(tx.send_until(6, soon()).error(), SendError::Disconnected);
}

TEST(SignalTest, FiresOnReleaseOfLastSenderAndWakesBlockedSelect) {
  auto [stop_tx, stop_rx] = make_signal();
  SignalSender copy = stop_tx;
  // 99 is no index that a Select with one entry can return, so it shows up if the waiter never
  // stored a result.
  std::size_t woken_by = 99;
  {
    Blocker waiter([&, stop_rx = stop_rx] {
      Select select;
      select.add_recv(stop_rx);
      woken_by = select.wait();
    });
    waiter.wait_until_blocked();
    // The copy still holds the signal open; it fires only when that goes as well.
    stop_tx.reset();
    EXPECT_FALSE(fired(stop_rx));
    copy.reset();
  }
  EXPECT_EQ(woken_by, 0u);
  EXPECT_TRUE(fired(stop_rx));
  EXPECT_EQ(stop_rx.try_recv().error(), RecvError::Disconnected);
}

TEST(SelectTest, FirstAddedWinsWhenSeveralAreReady) {
  auto [stop_tx, stop_rx] = make_signal();
  auto [idle_tx, idle_rx] = make_signal();
  auto [tx, rx] = make_channel<int>(2);
  stop_tx.reset();
  ASSERT_TRUE(tx.send(7));

  Select stop_first;
  stop_first.add_recv(stop_rx);
  stop_first.add_recv(rx);
  EXPECT_EQ(stop_first.wait(), 0u);

  Select value_first;
  value_first.add_recv(idle_rx);
  value_first.add_recv(rx);
  value_first.add_recv(stop_rx);
  // Entry 0 is idle, so the queued value at 1 beats the fired signal at 2: the order of adding
  // alone sets the priority, not the kind of entry.
  EXPECT_EQ(value_first.ready_now(), 1u);
  EXPECT_EQ(value_first.wait_until(Clock::now() - 1s), 1u);

  // A controller delivery: stop, then detach, then the slot.
  auto [detach_tx, detach_rx] = make_signal();
  detach_tx.reset();
  Select delivery;
  delivery.add_recv(idle_rx);
  delivery.add_recv(detach_rx);
  // One of the two slots is free, so this send is ready too, but it loses to the detach signal
  // added before it.
  delivery.add_send(tx);
  EXPECT_EQ(delivery.wait(), 1u);
}

TEST(SelectTest, WakesWhenFullChannelGetsRoom) {
  auto [stop_tx, stop_rx] = make_signal();
  auto [detach_tx, detach_rx] = make_signal();
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::size_t woken_by = 99;
  {
    Blocker controller([&woken_by, tx = tx, stop_rx = stop_rx, detach_rx = detach_rx] {
      Select select;
      select.add_recv(stop_rx);
      select.add_recv(detach_rx);
      select.add_send(tx);
      woken_by = select.wait();
    });
    controller.wait_until_blocked();
    // Both signal senders are still alive, so the freed slot can make only entry 2 ready.
    EXPECT_EQ(*rx.recv(), 1);
  }
  EXPECT_EQ(woken_by, 2u);
}

// Ready means that the operation would not block, not that it would succeed: capacity zero never
// has room, but without receivers a send fails immediately.
TEST(SelectTest, SendIsReadyOnceReceiversAreGone) {
  auto [tx, rx] = make_channel<int>(0);
  Select select;
  select.add_send(tx);
  EXPECT_EQ(select.ready_now(), std::nullopt);
  rx.reset();
  EXPECT_EQ(select.ready_now(), 0u);
}

TEST(SelectTest, WaitUntilGivesNothingWhenDeadlinePasses) {
  auto [stop_tx, stop_rx] = make_signal();
  auto [tx, rx] = make_channel<int>(1);
  Select select;
  select.add_recv(stop_rx);
  select.add_recv(rx);
  const auto deadline = Clock::now() + 20ms;
  EXPECT_EQ(select.wait_until(deadline), std::nullopt);
  EXPECT_GE(Clock::now(), deadline);
  // The same select serves again once something is ready.
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(select.wait_until(soon()), 1u);
}

// What send_unless or recv_unless reports, as one text per outcome.
template <class V>
std::string outcome(const expected<V, Cut>& result) {
  if (result) return "done";
  // The signal number is its position in the list given to the call.
  return result.error().signal ? "signal " + std::to_string(*result.error().signal) : "disconnected";
}

TEST(SignalledOperationTest, AFiredSignalWinsOverAReadyChannelInListOrder) {
  struct Case {
    bool first_fired, second_fired, channel_ready, other_side_gone;
    std::string result;
  };
  // The last row combines a fired second signal, a full or empty channel and a lost other side;
  // "signal 1" shows that signals are also looked at before disconnection.
  const Case cases[] = {
      {false, false, true, false, "done"},         {true, false, true, false, "signal 0"},
      {false, true, true, false, "signal 1"},      {true, true, true, false, "signal 0"},
      {false, false, false, true, "disconnected"}, {false, true, false, true, "signal 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto first = make_signal();
    auto second = make_signal();
    if (c.first_fired) first.first.reset();
    if (c.second_fired) second.first.reset();

    auto [tx, rx] = make_channel<int>(1);
    if (!c.channel_ready) {
      ASSERT_TRUE(tx.send(0));  // full
    }
    if (c.other_side_gone) rx.reset();
    EXPECT_EQ(outcome(send_unless(tx, 5, {first.second, second.second})), c.result);

    // The receiving half mirrors the sending one: here ready means that a value is queued, where
    // above it meant a free slot.
    auto [feed, queue] = make_channel<int>(1);
    if (c.channel_ready) {
      ASSERT_TRUE(feed.send(6));
    }
    if (c.other_side_gone) feed.reset();
    expected<int, Cut> received = recv_unless(queue, {first.second, second.second});
    EXPECT_EQ(outcome(received), c.result);
    if (received) {
      EXPECT_EQ(*received, 6);
    }
  }
}

TEST(SignalledOperationTest, WaitsUntilTheChannelIsReadyOrASignalFires) {
  auto [stop_tx, stop_rx] = make_signal();
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::string sent;
  {
    Blocker sender([&, tx = tx, stop_rx = stop_rx] { sent = outcome(send_unless(tx, 2, {stop_rx})); });
    sender.wait_until_blocked();
    EXPECT_EQ(*rx.recv(), 1);
  }
  EXPECT_EQ(sent, "done");
  EXPECT_EQ(*rx.try_recv(), 2);

  std::string received;
  {
    // The channel is empty and tx is alive, so only the stop signal can end this wait.
    Blocker receiver([&, rx = rx, stop_rx = stop_rx] { received = outcome(recv_unless(rx, {stop_rx})); });
    receiver.wait_until_blocked();
    stop_tx.reset();
  }
  EXPECT_EQ(received, "signal 0");
}

// Two consumers share the channel and four producers feed it. stop_tx outlives the joins, so the
// signal never fires and the consumers leave through Disconnected once the queue is drained.
TEST(SelectTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int producers = 4;
  constexpr int per_producer = 5000;
  auto [stop_tx, stop_rx] = make_signal();
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);

  struct Seen {
    long long count = 0;
    long long sum = 0;
    bool ordered = true;
  };
  // Sized before any thread starts, because each consumer keeps a reference to its own element and
  // growth would move it. One writer per element also means that no lock is needed.
  std::vector<Seen> seen(2);
  std::vector<std::thread> threads;
  for (Seen& mine : seen) {
    threads.emplace_back([&mine, rx = rx, stop_rx = stop_rx] {
      // Kept per producer: a consumer may see gaps where the other one took messages, but the
      // numbers from one producer must still rise.
      std::vector<int> last(producers, -1);
      for (;;) {
        Select select;
        const std::size_t stop = select.add_recv(stop_rx);
        select.add_recv(rx);
        if (select.wait() == stop) return;
        // wait() reserves nothing, so the message it saw may be gone by now; try_recv() keeps this
        // from blocking outside the Select.
        auto message = rx.try_recv();
        if (!message) {
          if (message.error() == RecvError::Disconnected) return;
          continue;  // the other consumer took it
        }
        auto [producer, sequence] = *message;
        mine.ordered = mine.ordered && sequence > last[producer];
        last[producer] = sequence;
        ++mine.count;
        mine.sum += sequence;
      }
    });
  }
  rx.reset();
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  // Each producer has its copy by now. If this handle stayed, the consumers would never see
  // Disconnected and the joins below would not end.
  tx.reset();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(seen[0].count + seen[1].count, producers * per_producer);
  // Each producer sends 0 to 4999, which adds up to 12497500, or 49990000 for all four. The sum
  // catches a message lost while another came twice, which the count alone would miss.
  EXPECT_EQ(seen[0].sum + seen[1].sum, 1LL * producers * per_producer * (per_producer - 1) / 2);
  EXPECT_TRUE(seen[0].ordered);
  EXPECT_TRUE(seen[1].ordered);
}

}  // namespace
}  // namespace brindlex
