// Races between the ends of a transfer: completion, cancel, time-out and the
// stream's own events. Each transfer must end exactly once, its callbacks
// never overlap, and nothing follows the done event. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "transport_test_support.hpp"

namespace veltaro::apple_http::testing {
namespace {

using ::veltaro::test::http_head;
using ::veltaro::test::http_response;
using ::veltaro::test::ReceivedRequest;
using ::veltaro::test::TlsConnection;

// Transfers per test; ManyThreadsStartAndCancel splits them across its threads.
constexpr int kIterations = 200;

// Spins for a few microseconds so the cancel lands at varying points.
void jitter(std::mt19937& rng, int max_us) {
  // The delay is drawn uniformly from 0 to max_us microseconds. A busy-wait is used because a
  // sleep that short is usually overshot.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(rng));
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Exactly one completion, no overlapping callbacks, and only one of two outcomes: cancelled or a
// 200. Any other error fails.
void expect_single_buffered_end(std::uint64_t h) {
  auto sink = sink_for(h);
  auto results = sink->completions();
  ASSERT_EQ(results.size(), 1u) << "handle " << h;
  EXPECT_FALSE(sink->overlapped());
  auto j = parse(results[0]);
  if (j.contains("error")) {
    EXPECT_EQ(j["error"], "SYSTEM_HTTP_CANCELLED");
  } else {
    EXPECT_EQ(j["status"], 200);
  }
}

// A stream must have events, a head only at index 0, chunks only after that head, and exactly one
// done, which comes last. A stream cancelled before its head may have no head, but then it must
// have no chunks either.
void expect_well_formed_stream(std::uint64_t h) {
  auto sink = sink_for(h);
  auto events = sink->events();
  ASSERT_FALSE(events.empty());
  std::size_t dones = 0, heads = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == VELTARO_APPLE_HTTP_EVENT_DONE) ++dones;
    if (events[i].kind == VELTARO_APPLE_HTTP_EVENT_HEAD) {
      ++heads;
      EXPECT_EQ(i, 0u) << "the head comes first";
    }
    if (events[i].kind == VELTARO_APPLE_HTTP_EVENT_CHUNK) {
      EXPECT_EQ(heads, 1u);
    }
  }
  EXPECT_EQ(dones, 1u) << "handle " << h;
  EXPECT_EQ(events.back().kind, VELTARO_APPLE_HTTP_EVENT_DONE);
  EXPECT_FALSE(sink->overlapped());
}

TEST(Races, CancelAgainstCompletion) {
  LoopbackService service(
      [](const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "done")); });
  std::mt19937 rng(7);
  std::vector<std::uint64_t> handles;
  int cancelled = 0;
  for (int i = 0; i < kIterations; ++i) {
    auto h = fetch(Req{});
    handles.push_back(h);
    // Mostly near the moment the answer arrives (a few ms on loopback).
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
    veltaro_apple_http_cancel(h);
    auto r = sink_for(h)->wait_result();
    // A result must arrive whichever side wins; an empty one means the transfer never ended.
    ASSERT_TRUE(r);
    if (error_of(r) == "SYSTEM_HTTP_CANCELLED") ++cancelled;
  }
  // Any second end for a handle would land during this pause and be counted by
  // expect_single_buffered_end.
  std::this_thread::sleep_for(50ms);  // room for any second, wrong, end
  for (auto h : handles) expect_single_buffered_end(h);
  // Only reported, not asserted, since the split depends on timing.
  std::printf("cancel won %d of %d\n", cancelled, kIterations);
}

TEST(Races, CancelDuringAStream) {
  // 400 chunks of 512 bytes (200 KB) with a 1 ms pause every 16 chunks keep the stream running
  // long enough for cancels to land mid-body. The handler stops as soon as send_chunk reports
  // failure.
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.send(http_head(200, {{"Transfer-Encoding", "chunked"}}));
    const std::string piece(512, 'p');
    for (int i = 0; i < 400; ++i) {
      if (!c.send_chunk(piece)) return;
      if (i % 16 == 0) c.pause(1ms);
    }
    // The empty chunk ends the chunked body.
    c.send_chunk("");
  });
  std::mt19937 rng(11);
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < kIterations; ++i) {
    Req r;
    r.timeoutMs = 90000;
    auto h = fetch_stream(r);
    handles.push_back(h);
    if (i % 4 != 0) sink_for(h)->wait_head();  // every fourth is cancelled before its head
    jitter(rng, 3000);
    // Cancel comes from another thread, so it does not run on the thread waiting on the sink. The
    // join returns before waiting for done.
    std::thread canceller([h] { veltaro_apple_http_cancel(h); });
    canceller.join();
    ASSERT_TRUE(sink_for(h)->wait_done());
  }
  std::this_thread::sleep_for(50ms);
  for (auto h : handles) expect_well_formed_stream(h);
}

TEST(Races, TimeoutAgainstCompletion) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.pause(3ms);
    c.send(http_response(200, {}, "close call"));
  });
  ScaledTiming as_shipped(1);  // "timeoutMs" in real milliseconds
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < kIterations / 2; ++i) {
    Req r;
    // i = 0 gives 2 ms and i = 5 gives 7 ms, against a reply sent after 3 ms, so some transfers
    // time out and some complete.
    r.timeoutMs = 2 + i % 6;  // around the time the answer takes
    handles.push_back(fetch(r));
    Req s = r;
    // Even indices are buffered and odd ones are streams; both loops below rely on that order.
    handles.push_back(fetch_stream(s));
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto sink = sink_for(handles[i]);
    if (i % 2 == 0) {
      auto result = sink->wait_result();
      ASSERT_TRUE(result);
      auto j = parse(*result);
      // A completed transfer is not checked further; an error must be the time-out and nothing
      // else.
      if (j.contains("error")) {
        EXPECT_EQ(j["error"], "SYSTEM_HTTP_TIMEOUT");
      }
    } else {
      ASSERT_TRUE(sink->wait_done());
    }
  }
  std::this_thread::sleep_for(50ms);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(sink_for(handles[i])->completions().size(), 1u);
    } else {
      expect_well_formed_stream(handles[i]);
    }
  }
}

// Four threads each start 50 transfers on handles they allocate, and cancel every second one after
// a short jitter. This races starts, cancels and completions across threads.
TEST(Races, ManyThreadsStartAndCancel) {
  LoopbackService service([](const ReceivedRequest&, TlsConnection& c) {
    c.pause(1ms);
    c.send(http_response(200, {}, "ok"));
  });
  constexpr int kThreads = 4;
  std::vector<std::vector<std::uint64_t>> started(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &started] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < kIterations / kThreads; ++i) {
        auto h = next_handle();
        // A handle that fails prepare or request is skipped. The size check below then fails,
        // since every thread must start all 50.
        if (veltaro_apple_http_prepare(h) != 0) continue;
        if (request(h, Req{}.json()) != 0) continue;
        started[t].push_back(h);
        if (i % 2 == 0) {
          jitter(rng, 2000);
          veltaro_apple_http_cancel(h);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every result is awaited before the pause, so the later checks see each transfer already ended.
  for (const auto& list : started)
    for (auto h : list) ASSERT_TRUE(sink_for(h)->wait_result());
  std::this_thread::sleep_for(50ms);
  for (const auto& list : started) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kIterations / kThreads));
    for (auto h : list) expect_single_buffered_end(h);
  }
}

}  // namespace
}  // namespace veltaro::apple_http::testing
