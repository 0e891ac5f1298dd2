#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

// Task coordination for coroutines on one event loop: closed-once signals, a
// bounded queue with non-waiting offers, and a wait on several of them at once.
// None of it is thread-safe; everything runs on the loop's thread.
namespace vesperil::platform {

// Something a coroutine can wait on alongside other things. A notification
// carries no information: waiters test their own conditions after waking.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // A waiter that outlives the notifier stops listening to it; nothing dangles.
  ~Notifier();

  void NotifyAll();

  // One coroutine's wait on several notifiers (see WaitAny).
  struct Waiter {
    boost::asio::steady_timer* timer;
    std::vector<Notifier*> sources;
  };

 private:
  friend boost::asio::awaitable<void> WaitAny(std::vector<Notifier*>,
                                              std::chrono::steady_clock::time_point);
  std::vector<Waiter*> waiters_;
};

using TimePoint = std::chrono::steady_clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

// Waits until one of `sources` is notified or `deadline` passes, whichever is first.
boost::asio::awaitable<void> WaitAny(std::vector<Notifier*> sources, TimePoint deadline);

template <class... Sources>
boost::asio::awaitable<void> WaitAny(TimePoint deadline, Sources&... sources) {
  return WaitAny(std::vector<Notifier*>{&sources...}, deadline);
}

// A value-less signal that is closed once and never reopened. Closing it releases
// every present and future wait on it.
class Event {
 public:
  bool closed() const noexcept { return closed_; }
  void Close();
  boost::asio::awaitable<void> Wait();
  Notifier& notifier() noexcept { return notifier_; }

 private:
  bool closed_ = false;
  Notifier notifier_;
};

// A first-in, first-out queue with a fixed capacity. Offers never wait: an item
// that does not fit is refused.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) {
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notifier_.NotifyAll();
    return true;
  }

  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  Notifier& notifier() noexcept { return notifier_; }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  Notifier notifier_;
};

// A periodic ticker on the steady clock: the first tick comes one period after it
// is made; ticks nobody took in time are skipped rather than bunched up.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool due() const { return std::chrono::steady_clock::now() >= next_; }
  TimePoint next() const { return next_; }
  // Takes the due tick, and any others that were missed.
  void Take() {
    auto now = std::chrono::steady_clock::now();
    while (next_ <= now) next_ += period_;
  }

 private:
  std::chrono::steady_clock::duration period_;
  TimePoint next_;
};

// The position of one of the true entries, chosen uniformly at random, or -1 when
// none is true. Used wherever several events are ready at once and none may have
// priority.
int PickReadyOf(const bool* ready, int count);

template <class... Ready>
int PickReady(Ready... ready) {
  const bool flags[] = {static_cast<bool>(ready)...};
  return PickReadyOf(flags, static_cast<int>(sizeof...(ready)));
}

}  // namespace vesperil::platform
