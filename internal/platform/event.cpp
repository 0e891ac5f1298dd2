/*
 * Coroutines wait on several notifiers with one steady timer set to the deadline. WaitAny
 * registers that timer with each source, and NotifyAll wakes a waiter by cancelling its timer.
 * When the wait ends, the registration removes itself from its sources.
 */
#include "internal/platform/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

namespace vesperil::platform {
namespace asio = boost::asio;

Notifier::~Notifier() {
  // Dropping this notifier from each waiter's sources keeps that waiter's Registration destructor
  // from erasing through a dangling pointer.
  for (auto* waiter : waiters_) std::erase(waiter->sources, this);
}

void Notifier::NotifyAll() {
  for (auto* waiter : waiters_) waiter->timer->cancel();
}

asio::awaitable<void> WaitAny(std::vector<Notifier*> sources, TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  struct Registration : Notifier::Waiter {
    ~Registration() {
      for (auto* source : sources) std::erase(source->waiters_, this);
    }
  } registration{{&timer, std::move(sources)}};
  for (auto* source : registration.sources) source->waiters_.push_back(&registration);
  // Cancellation is the wake-up signal, so the error is expected and ignored.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Event::Close() {
  if (closed_) return;
  closed_ = true;
  notifier_.NotifyAll();
}

asio::awaitable<void> Event::Wait() {
  while (!closed_) co_await WaitAny(kNoDeadline, notifier_);
}

int PickReadyOf(const bool* ready, int count) {
  thread_local std::mt19937 rng{std::random_device{}()};
  int ready_count = static_cast<int>(std::count(ready, ready + count, true));
  if (ready_count == 0) return -1;
  // For ready {false, true, true}: ready_count is 2, and chosen 1 passes index 1 (chosen becomes
  // 0), then returns index 2.
  int chosen = std::uniform_int_distribution<int>(0, ready_count - 1)(rng);
  for (int i = 0; i < count; ++i) {
    if (ready[i] && chosen-- == 0) return i;
  }
  return -1;
}

}  // namespace vesperil::platform
