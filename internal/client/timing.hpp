#pragma once

#include <chrono>

namespace vesperil::client {

using std::chrono::milliseconds;

// Every interval and time-out of the tunnel client. The shipped binary always uses
// these defaults; tests run the same code with milliseconds instead of minutes.
struct Timing {
  milliseconds open_timeout{45'000};       // the whole WebSocket opening
  milliseconds ping_interval{10'000};      // heartbeat
  milliseconds backoff_initial{500};       // first pause of a reconnect series
  milliseconds backoff_max{30'000};        // no pause is longer
  milliseconds probe_first_delay{60'000};  // health probe: the first one
  milliseconds probe_interval{300'000};    // then on this grid
  milliseconds probe_timeout{10'000};      // bound on one probe
  milliseconds local_connect_timeout{5'000};
  milliseconds local_overall_timeout{30'000};
};

// Attempts in one reconnect series before going round again on the dead connection.
inline constexpr int kAttemptsPerSeries = 10;
// Capacity of the outbound queue.
inline constexpr std::size_t kWriteQueueCapacity = 100;

}  // namespace vesperil::client
