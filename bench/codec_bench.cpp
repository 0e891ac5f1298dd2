// Throughput of the wire codec and base64 on the paths that carry large bodies,
// plus a small everyday message, and the peak heap of framing a 64 MiB binary
// answer.
//
// The multi-MiB figures include getting fresh pages for their buffers: glibc hands
// a freed heap top back to the system, so each iteration faults its buffers in
// again, as the client does for each large body. To see the codec alone, keep the
// heap:
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=1073741824

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "internal/platform/base64.hpp"
#include "internal/protocol/json.hpp"
#include "internal/protocol/messages.hpp"

// Heap accounting for the peak-memory benchmark: every allocation of this
// program goes through here.
namespace {
std::atomic<std::size_t> g_heap_now{0};
std::atomic<std::size_t> g_heap_peak{0};

void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  g_heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace vesperil {
namespace {

using protocol::HTTPResponsePayload;

std::string RandomBytes(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    bytes.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  return bytes;
}

protocol::HeaderMap AnswerHeaders() {
  return {{"Content-Type", "application/octet-stream"},
          {"Date", "Mon, 06 May 2024 10:00:00 GMT"},
          {"Etag", "\"5f1c-9a3b\""}};
}

// What the request task does with a binary answer: encode, frame, hand to the writer.
void BM_EncodeBinaryAnswer(benchmark::State& state) {
  const std::string raw = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    HTTPResponsePayload payload{200, AnswerHeaders(), platform::Base64Encode(raw), "base64"};
    auto msg = protocol::NewMessage("http_response", "req-1", std::move(payload));
    const protocol::EncodedMessage parts = protocol::EncodeParts(*msg);
    benchmark::DoNotOptimize(parts.payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeBinaryAnswer)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// What the reader and the forwarder do with a binary request: envelope, payload, body.
void BM_DecodeBinaryRequest(benchmark::State& state) {
  const std::string raw = RandomBytes(static_cast<std::size_t>(state.range(0)));
  const std::string wire =
      R"({"type":"http_request","request_id":"req-1","payload":{"method":"POST","path":"/upload",)"
      R"("headers":{"Content-Type":"application/octet-stream"},"body":")" +
      platform::Base64Encode(raw) + R"(","body_encoding":"base64"}})" + "\n";
  for (auto _ : state) {
    auto msg = protocol::DecodeMessage(wire);
    auto req = protocol::DecodeHTTPRequestPayload(msg->Payload);
    auto body = platform::Base64Decode(req->Body);
    benchmark::DoNotOptimize(body->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeBinaryRequest)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state) {
  const std::string raw = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::Base64Encode(raw).data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text =
      platform::Base64Encode(RandomBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(platform::Base64Decode(text)->data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// A typical small page: a few headers and 1 KiB of HTML.
std::string SmallHtml() {
  std::string html = "<!doctype html>\n<html><head><title>Hello</title></head><body>\n";
  while (html.size() < 1000) html += "<p class=\"row\">Lorem ipsum dolor sit amet &amp; more</p>\n";
  return html + "</body></html>\n";
}

void BM_EncodeSmallAnswer(benchmark::State& state) {
  const std::string html = SmallHtml();
  std::size_t bytes = 0;
  for (auto _ : state) {
    HTTPResponsePayload payload{200,
                                {{"Content-Type", "text/html; charset=utf-8"},
                                 {"Date", "Mon, 06 May 2024 10:00:00 GMT"},
                                 {"Cache-Control", "no-cache"},
                                 {"Content-Length", std::to_string(html.size())}},
                                html,
                                ""};
    auto msg = protocol::NewMessage("http_response", "7f3c2a9e-51b4", std::move(payload));
    const std::string wire = protocol::EncodeMessage(*msg);
    bytes += wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSmallAnswer);

void BM_DecodeSmallRequest(benchmark::State& state) {
  std::string wire =
      R"({"type":"http_request","request_id":"7f3c2a9e-51b4","payload":{"method":"POST",)"
      R"("path":"/api/items?page=2","headers":{"Accept":"*/*","Content-Type":"text/html",)"
      R"j("User-Agent":"Mozilla/5.0 (X11; Linux x86_64)","X-Forwarded-For":"203.0.113.7"},)j"
      R"("body":)";
  protocol::detail::AppendQuoted(wire, SmallHtml());  // escaped as the service writes it
  wire += "}}\n";
  for (auto _ : state) {
    auto msg = protocol::DecodeMessage(wire);
    auto req = protocol::DecodeHTTPRequestPayload(msg->Payload);
    benchmark::DoNotOptimize(req->Body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeSmallRequest);

// Peak heap while a 64 MiB binary answer is encoded and framed, as a multiple of
// the body: the raw body is dropped once encoded, as the forwarder does.
void BM_BinaryAnswerPeakHeap(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string raw = RandomBytes(size);
    const std::size_t base = g_heap_now.load() - malloc_usable_size(raw.data());
    g_heap_peak.store(g_heap_now.load());
    state.ResumeTiming();

    HTTPResponsePayload payload{200, AnswerHeaders(), platform::Base64Encode(raw), "base64"};
    std::string().swap(raw);
    auto msg = protocol::NewMessage("http_response", "req-1", std::move(payload));
    const protocol::EncodedMessage parts = protocol::EncodeParts(*msg);
    benchmark::DoNotOptimize(parts.payload.data());

    ratio = static_cast<double>(g_heap_peak.load() - base) / static_cast<double>(size);
  }
  state.counters["peak_over_body"] = ratio;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BinaryAnswerPeakHeap)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vesperil

BENCHMARK_MAIN();
