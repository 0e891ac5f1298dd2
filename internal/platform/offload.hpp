#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace vesperil::platform {

// The executor of the small pool that runs CPU-heavy work (encoding or decoding
// multi-MiB bodies) away from the event loop, so the tunnel reader never stalls.
boost::asio::any_io_executor OffloadExecutor();

// Runs `f` on the offload pool and resumes the calling coroutine on its own
// executor with f's result. `f` must touch no state shared with the event loop.
template <class F>
auto Offload(F f) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F f) {
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::post(
            OffloadExecutor(), [f = std::move(f), handler = std::move(handler), home]() mutable {
              R result = f();
              boost::asio::post(
                  home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                  });
            });
      },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace vesperil::platform
