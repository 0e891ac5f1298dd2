/*
 * Checks that the retry delay starts at the base, doubles with each attempt and stops at the cap,
 * and that FormatDuration renders delays in the compact text the log uses.
 */
#include "internal/client/backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vesperil::client {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, LadderOfOneSeriesAndHowTheLogPrintsIt) {
  // Attempt n waits base·2^(n-1) up to the cap: attempt 6 is 16s, while attempt 7 would be 32s and
  // is held at 30s.
  const char* printed[] = {"500ms", "1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s", "30s"};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(FormatDuration(BackoffFor(attempt, 500ms, 30s)), printed[attempt - 1]);
  }
}

TEST(BackoffTest, ScaledLadderKeepsItsShape) {
  EXPECT_EQ(BackoffFor(1, 5ms, 300ms), 5ms);
  // 5ms·2^5 = 160ms. Attempt 7 would be 320ms, past the 300ms cap, and attempt 1000 shows the cap
  // still holds far out.
  EXPECT_EQ(BackoffFor(6, 5ms, 300ms), 160ms);
  EXPECT_EQ(BackoffFor(7, 5ms, 300ms), 300ms);
  EXPECT_EQ(BackoffFor(1000, 5ms, 300ms), 300ms);
}

TEST(FormatDurationTest, CompactForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},       {750ns, "750ns"},  {1500ns, "1.5µs"},  {1ms, "1ms"}, {999ms, "999ms"},
      {1500us, "1.5ms"}, {1s, "1s"},        {1500ms, "1.5s"},   {59s, "59s"}, {60s, "1m0s"},
      {90s, "1m30s"},    {3661s, "1h1m1s"}, {-500ms, "-500ms"},
  };
  // On a failure, the streamed count shows which duration failed.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace vesperil::client
