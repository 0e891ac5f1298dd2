#include "internal/platform/offload.hpp"

#include <boost/asio/thread_pool.hpp>

namespace vesperil::platform {

boost::asio::any_io_executor OffloadExecutor() {
  // One thread: it only has to keep big encodings off the event loop, and the
  // client stays at a fixed, small number of threads however busy it is.
  static boost::asio::thread_pool pool(1);
  return pool.get_executor();
}

}  // namespace vesperil::platform
