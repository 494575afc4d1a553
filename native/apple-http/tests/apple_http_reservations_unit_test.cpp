// Reservations and the starting functions' refusals, through the C
// interface. Nothing here reaches a server.
#include <gtest/gtest.h>

#include <thread>

#include "transport_test_support.hpp"

namespace veltaro::apple_http::testing {
namespace {

TEST(Reservations, PrepareRefusesZeroAndDuplicates) {
  // Handle zero is refused outright, before any reservation is made.
  EXPECT_EQ(veltaro_apple_http_prepare(0), -1);
  auto h = next_handle();
  EXPECT_EQ(veltaro_apple_http_prepare(h), 0);
  // A second prepare of a handle that is still reserved is refused as a duplicate, not renewed.
  EXPECT_EQ(veltaro_apple_http_prepare(h), -1);
  veltaro_apple_http_cancel(h);
  // Gone after cancel, so it can be reserved again.
  EXPECT_EQ(veltaro_apple_http_prepare(h), 0);
  // Releases the second reservation so that no reservation from this test is left in the registry.
  veltaro_apple_http_cancel(h);
}

// -2 is the start functions' answer for a handle that prepare never reserved, distinct from the -1
// they give for a refused request on a reserved handle.
TEST(Reservations, UnreservedHandleIsNotStarted) {
  Req r;
  EXPECT_EQ(request(next_handle(), r.json()), -2);
  EXPECT_EQ(stream(next_handle(), r.json()), -2);
  // Cancelling a handle that was never reserved must return without effect and without calling
  // anything.
  veltaro_apple_http_cancel(next_handle());  // unknown: nothing happens
}

// Each case reserves a fresh handle and makes one refused start. The follow-up start with a valid
// request must get -2, not 0, which shows that the refusal also dropped the reservation. No
// completion may have been delivered.
TEST(Reservations, RefusedStartReleasesTheReservation) {
  struct Case {
    const char* what;
    std::function<int(std::uint64_t)> start;
  };
  Req plain_http;
  plain_http.url = "http://" + std::string(build::SERVICE_HOST) + "/api/items";
  Req bad_header;
  bad_header.headers = {{"Cookie", "a=b"}};
  Req long_fetch;
  // One past the fetch bound: 15000 ms is accepted elsewhere, 15001 ms is refused.
  long_fetch.timeoutMs = 15001;
  Req long_stream;
  // One past the stream bound: 90000 ms is accepted for streams, 90001 ms is refused.
  long_stream.timeoutMs = 90001;
  // A valid request body, used after each refusal to probe whether the handle is still reserved.
  const std::string ok = Req{}.json();
  const std::vector<Case> cases = {
      {"null request",
       [](auto h) { return veltaro_apple_http_request(h, nullptr, 10, &on_complete); }},
      {"empty request",
       [&](auto h) {
         // A non-null pointer with length zero is refused as well as a null pointer.
         return veltaro_apple_http_request(h, reinterpret_cast<const std::uint8_t*>(ok.data()), 0,
                                           &on_complete);
       }},
      {"null completion",
       [&](auto h) {
         return veltaro_apple_http_request(h, reinterpret_cast<const std::uint8_t*>(ok.data()),
                                           static_cast<intptr_t>(ok.size()), nullptr);
       }},
      {"not JSON", [](auto h) { return request(h, "{"); }},
      {"plain HTTP", [&](auto h) { return request(h, plain_http.json()); }},
      {"forbidden header", [&](auto h) { return request(h, bad_header.json()); }},
      {"fetch time-out too long", [&](auto h) { return request(h, long_fetch.json()); }},
      {"stream time-out too long", [&](auto h) { return stream(h, long_stream.json()); }},
      {"stream null bytes",
       [](auto h) { return veltaro_apple_http_stream(h, nullptr, 0, &on_event); }},
      {"stream not JSON", [](auto h) { return stream(h, "[]"); }},
      {"stream plain HTTP", [&](auto h) { return stream(h, plain_http.json()); }},
  };
  for (const auto& c : cases) {
    auto h = next_handle();
    ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
    EXPECT_EQ(c.start(h), -1) << c.what;
    // If the refusal had left the reservation in place, this valid start would return 0 and begin
    // a real transfer.
    EXPECT_EQ(request(h, ok), -2) << c.what << ": reservation still there";
    EXPECT_TRUE(sink_for(h)->completions().empty()) << c.what;
  }
  // The stream's own bound is larger than the fetch's.
  Req stream_ok;
  stream_ok.timeoutMs = 90000;
  auto h = next_handle();
  ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
  // 90000 ms is inside the stream's bound but outside the fetch's, so a buffered request with it
  // is refused.
  EXPECT_EQ(request(h, stream_ok.json()), -1);
}

TEST(Reservations, ExpireAfterTheirLifetime) {
  // Shrinks every lifetime a thousandfold, so the 30 ms sleeps below safely outlast a reservation.
  ScaledTiming fast(1.0 / 1000);  // 15 s become 15 ms
  auto h = next_handle();
  ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
  std::this_thread::sleep_for(30ms);
  Req r;
  // The first start on an expired reservation reports -3 and consumes it, so the second start
  // finds no reservation at all and gets -2.
  EXPECT_EQ(request(h, r.json()), -3);
  EXPECT_EQ(request(h, r.json()), -2);

  auto s = next_handle();
  ASSERT_EQ(veltaro_apple_http_prepare(s), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(stream(s, r.json()), -3);
  EXPECT_EQ(stream(s, r.json()), -2);
  // An expiry delivers nothing to either kind of callback.
  EXPECT_TRUE(sink_for(h)->completions().empty());
  EXPECT_TRUE(sink_for(s)->events().empty());
}

TEST(Reservations, ExpiredUnusedReservationIsPrunedByTheNextPrepare) {
  ScaledTiming fast(1.0 / 1000);
  auto h = next_handle();
  ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
  std::this_thread::sleep_for(30ms);
  // Still in the registry, but the next prepare prunes it first, so the same
  // handle can be reserved again.
  EXPECT_EQ(veltaro_apple_http_prepare(h), 0);
  // Releases the fresh reservation made by the pruning prepare.
  veltaro_apple_http_cancel(h);
}

TEST(Reservations, CancelOfReservationWithoutTransferCallsNothing) {
  auto h = next_handle();
  ASSERT_EQ(veltaro_apple_http_prepare(h), 0);
  // Cancelling a reservation that never started a transfer only removes it; the lines below check
  // that the handle is gone and that no completion was called.
  veltaro_apple_http_cancel(h);
  EXPECT_EQ(request(h, Req{}.json()), -2);
  EXPECT_TRUE(sink_for(h)->completions().empty());
}

}  // namespace
}  // namespace veltaro::apple_http::testing
