/*
 * Exercises the platform wait primitives on a single-threaded asio loop. Event's Close releases
 * every present and later waiter. BoundedQueue pushes and pops without waiting. WaitAny wakes on
 * any notifier or on its deadline. PickReady chooses uniformly among ready flags. The async cases
 * spawn detached coroutines, run the loop for a bounded slice, and check counters between slices.
 * They call restart() before each further run because a stopped io_context will not run again
 * until it is restarted.
 */
#include "internal/platform/event.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace vesperil::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(EventTest, CloseReleasesPresentAndFutureWaits) {
  asio::io_context loop;
  Event event;
  int released = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.Wait();
    ++released;
  };
  asio::co_spawn(loop, waiter(), asio::detached);
  asio::co_spawn(loop, waiter(), asio::detached);
  // Twenty milliseconds lets both waiters reach Wait and suspend; released still being 0 shows an
  // open event holds them.
  loop.run_for(20ms);
  EXPECT_EQ(released, 0);
  EXPECT_FALSE(event.closed());

  event.Close();
  event.Close();  // a second close changes nothing
  loop.restart();
  loop.run_for(100ms);
  EXPECT_EQ(released, 2);

  // A waiter spawned after Close must pass straight through, taking released from 2 to 3.
  asio::co_spawn(loop, waiter(), asio::detached);
  loop.restart();
  loop.run_for(100ms);
  EXPECT_EQ(released, 3);
}

TEST(BoundedQueueTest, OffersNeverWaitAndFailWhenFull) {
  BoundedQueue<int> queue(3);
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_TRUE(queue.TryPush(2));
  EXPECT_TRUE(queue.TryPush(3));
  EXPECT_FALSE(queue.TryPush(4));
  EXPECT_EQ(queue.TryPop(), 1);
  EXPECT_TRUE(queue.TryPush(5));
  EXPECT_EQ(queue.TryPop(), 2);
  EXPECT_EQ(queue.TryPop(), 3);
  EXPECT_EQ(queue.TryPop(), 5);
  EXPECT_EQ(queue.TryPop(), std::nullopt);
}

TEST(WaitAnyTest, WakesOnAnySourceOrTheDeadline) {
  asio::io_context loop;
  Event a, b;
  BoundedQueue<int> queue(1);
  int woken = 0;
  auto waiter = [&](TimePoint deadline) -> asio::awaitable<void> {
    // WaitAny takes one deadline and notifiers of different source types; with kNoDeadline only a
    // source can end the first wait.
    co_await WaitAny(deadline, a.notifier(), queue.notifier(), b.notifier());
    ++woken;
  };

  asio::co_spawn(loop, waiter(kNoDeadline), asio::detached);
  loop.run_for(20ms);
  EXPECT_EQ(woken, 0);
  // The push into the empty queue fires its notifier, and that alone ends the first wait.
  queue.TryPush(1);
  loop.restart();
  loop.run_for(50ms);
  EXPECT_EQ(woken, 1);

  // A deadline 10 ms ahead, well inside the 500 ms run, is enough to wake this second waiter.
  asio::co_spawn(loop, waiter(std::chrono::steady_clock::now() + 10ms), asio::detached);
  loop.restart();
  loop.run_for(500ms);
  EXPECT_EQ(woken, 2);
}

TEST(WaitAnyTest, WaiterMayOutliveItsNotifier) {
  asio::io_context loop;
  auto doomed = std::make_unique<Event>();
  bool woken = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await WaitAny(std::chrono::steady_clock::now() + 30ms, doomed->notifier());
    woken = true;
  };
  asio::co_spawn(loop, waiter(), asio::detached);
  loop.run_for(5ms);
  // The Event is destroyed while the waiter is suspended on its notifier, yet the 30 ms deadline
  // must still wake it.
  doomed.reset();
  loop.restart();
  loop.run_for(500ms);
  EXPECT_TRUE(woken);
}

TEST(PickReadyTest, ChoosesOnlyReadyEntriesAndAllOfThem) {
  EXPECT_EQ(PickReady(false, false, false), -1);
  EXPECT_EQ(PickReady(false, true, false), 1);
  std::array<int, 3> seen{};
  // Three thousand picks with entries 0 and 2 ready; index 1 must never be chosen.
  for (int i = 0; i < 3000; ++i) ++seen[PickReady(true, false, true)];
  EXPECT_EQ(seen[1], 0);
  // Uniform: each of the two ready entries about half the time (bounds are ~10 sigma).
  EXPECT_GT(seen[0], 1200);
  EXPECT_GT(seen[2], 1200);
}

}  // namespace
}  // namespace vesperil::platform
