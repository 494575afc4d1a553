// The request registry and the four commands against a fake transport:
// prepare, fetch, stream and cancel, every request ending exactly once, and
// the races between cancel, completion, deadline and stream events.
#include <atomic>
#include <limits>

#include "system_http_test_support.hpp"

using namespace sh_test;

namespace {

// Each race test repeats this many times, so that both orders of the competing events are likely
// to be hit.
constexpr int kRaceRounds = 200;
constexpr std::uint32_t kChannel = 7;
// The onEvent argument in channel form, naming the same channel 7 whose messages the tests read
// back through kChannel.
const Json kChannelArg = "__CHANNEL__:7";

// By default a stream request asks for the full stream limit, so only the deadline tests shorten
// it.
Json stream_args(const std::string& id, std::uint64_t timeout_ms = sh::STREAM_MAX_TIMEOUT_MS) {
  return Json{{"request", request_json(id, timeout_ms)}, {"onEvent", kChannelArg}};
}

// Waits until the transfer of this handle has been started at the fake.
void wait_started(std::uint64_t handle) {
  ASSERT_TRUE(wait_fake([&](FakeState& s) { return s.transfers.contains(handle); })) << handle;
}

// For the deadline races: waits until the transfer started, or the command
// answered first (its budget ran out before the start). True if started.
bool started_before_answer(std::uint64_t handle, std::future<shell::Answer>& f) {
  // f.wait_for(0s) polls the command without blocking; started() is read again after the wait,
  // because the command may have answered and the transfer started both before the poll ended.
  bool ok =
      eventually([&] { return started(handle) || f.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(ok);
  return started(handle);
}

// Nothing follows the final message, and there is exactly one.
void expect_one_final_last(const std::vector<Json>& messages) {
  // Checks that every message before the last one is a chunk and that the last one is not, which
  // is how "one final message, and nothing after it" is expressed.
  ASSERT_FALSE(messages.empty());
  for (std::size_t i = 0; i + 1 < messages.size(); ++i)
    EXPECT_EQ(messages[i]["type"], "chunk") << i;
  EXPECT_NE(messages.back()["type"], "chunk");
}

class SystemHttpRegistry : public FakeTransportTest {};

// Ages are exactly as set with backdate, however slowly the test runs.
struct HeldClock {
  // Holding and releasing in the constructor and destructor means the clock is released even when
  // an ASSERT leaves the test early.
  HeldClock() { sh::test::hold_clock(); }
  ~HeldClock() { sh::test::release_clock(); }
};

}  // namespace

// -------------------------------------------------------------- prepare

TEST_F(SystemHttpRegistry, PrepareRefusesADuplicateUntilTheEntryIsStale) {
  // At 14.9 s the duplicate is still refused, and after another 100 ms it is accepted, so an entry
  // counts as stale from 15.0 s of age, inclusive.
  HeldClock held;
  const auto id = new_id();
  const auto first = prepare_ok(id);
  EXPECT_EQ(code(run("prepare", Json{{"id", id}})), "SYSTEM_HTTP_INVALID_REQUEST");
  // A refused duplicate leaves the original entry and its handle untouched.
  EXPECT_EQ(sh::test::handle_of(id), first);

  ASSERT_TRUE(sh::test::backdate(id, 14900ms));
  EXPECT_EQ(code(run("prepare", Json{{"id", id}})), "SYSTEM_HTTP_INVALID_REQUEST");
  ASSERT_TRUE(sh::test::backdate(id, 100ms));  // now 15.0 s old
  const auto second = prepare_ok(id);
  EXPECT_NE(second, first);
  // Handles only grow, so a re-prepared id never reuses the handle of its purged entry.
  EXPECT_GT(second, first);
  EXPECT_EQ(cancel_count(first), 0u);  // purged entries are not reported to the transport
}

// Ids are compared byte for byte, so the upper-case spelling is a separate key; a fetch for an id
// with no entry answers CANCELLED.
TEST_F(SystemHttpRegistry, IdsDifferingInLetterCaseAreSeparateEntries) {
  const auto id = new_id();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  prepare_ok(id);
  // The upper-case spelling finds no entry, and leaves the other alone.
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(upper)}})), "SYSTEM_HTTP_CANCELLED");
  EXPECT_TRUE(sh::test::has_entry(id));
  prepare_ok(upper);
  EXPECT_NE(sh::test::handle_of(id), sh::test::handle_of(upper));
  run("cancel", Json{{"id", id}});
  run("cancel", Json{{"id", upper}});
}

TEST_F(SystemHttpRegistry, PrepareFailures) {
  const auto id = new_id();
  // Bad ids, a foreign window and an unknown edition are all answered INVALID_REQUEST, while a
  // missing key is refused by the shell's argument check with its own message text.
  EXPECT_EQ(code(run("prepare", Json{{"id", "not-an-id"}})), "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_EQ(code(run("prepare", Json{{"id", "00000000-0000-0000-0000-000000000000"}})),
            "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_EQ(code(run("prepare", Json{{"id", id}}, Caller{.window = "other"})),
            "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_EQ(code(run("prepare", Json{{"id", id}}, Caller{.bundle = "com.kestrix.veltaro.admin"})),
            "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_EQ(code(run("prepare", Json::object())),
            "invalid args `id` for command `prepare`: command prepare missing required key id");
  EXPECT_FALSE(sh::test::has_entry(id));

  // The counter at its largest value: refused, and left unchanged.
  const auto saved = sh::test::next_handle_value();
  // With the handle counter at its maximum, prepare answers NETWORK and the counter neither wraps
  // nor advances.
  sh::test::set_next_handle_value(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(code(run("prepare", Json{{"id", id}})), "SYSTEM_HTTP_NETWORK");
  EXPECT_EQ(sh::test::next_handle_value(), std::numeric_limits<std::uint64_t>::max());
  sh::test::set_next_handle_value(saved);

  // The transport refuses the reservation: the entry goes, the handle is released.
  {
    std::lock_guard g(fake().mutex);
    // With the fake refusing the reservation, the plugin is expected to remove the entry and send
    // a cancel for the very handle it tried to prepare.
    fake().prepare_rc = -1;
  }
  EXPECT_EQ(code(run("prepare", Json{{"id", id}})), "SYSTEM_HTTP_NETWORK");
  EXPECT_FALSE(sh::test::has_entry(id));
  std::lock_guard g(fake().mutex);
  ASSERT_FALSE(fake().prepares.empty());
  EXPECT_EQ(fake().cancels.back(), fake().prepares.back());
}

// ---------------------------------------------------------------- fetch

TEST_F(SystemHttpRegistry, FetchDeliversTheResponse) {
  HeldClock held;
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  auto f = call("fetch", Json{{"request", request_json(id)}});
  wait_started(handle);
  auto sent = Json::parse(last_request());
  // The serialized request opens with the id key, the same key order write_request produces.
  EXPECT_EQ(sent.dump().substr(0, 7), R"({"id":")");
  EXPECT_EQ(sent["bodyBase64"], nullptr);
  // With the clock held, no time passes between prepare and fetch, so the transport is handed a
  // budget of FETCH_MAX_TIMEOUT_MS with no age subtracted.
  EXPECT_EQ(sent["timeoutMs"].get<std::uint64_t>(), sh::FETCH_MAX_TIMEOUT_MS);
  ASSERT_TRUE(complete(handle, response_json()));
  auto a = answer(f);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), response_json());
  // A delivered result removes the entry without any cancel reaching the transport.
  EXPECT_FALSE(sh::test::has_entry(id));
  EXPECT_EQ(cancel_count(handle), 0u);
}

// Only the transport's own end codes pass through unchanged; an INVALID_REQUEST from the
// transport, a non-string error, text that is not JSON, an empty result and a result with a status
// but no body all become NETWORK.
TEST_F(SystemHttpRegistry, FetchAnswersTheTransportsResultCodes) {
  struct Case {
    std::string result;
    std::string code;
  } cases[] = {
      {R"({"error":"SYSTEM_HTTP_REDIRECT"})", "SYSTEM_HTTP_REDIRECT"},
      {R"({"error":"SYSTEM_HTTP_TIMEOUT"})", "SYSTEM_HTTP_TIMEOUT"},
      {R"({"error":"SYSTEM_HTTP_IMAGE_TOO_LARGE"})", "SYSTEM_HTTP_IMAGE_TOO_LARGE"},
      {R"({"error":"SYSTEM_HTTP_INVALID_RESPONSE"})", "SYSTEM_HTTP_INVALID_RESPONSE"},
      {R"({"error":"SYSTEM_HTTP_CANCELLED"})", "SYSTEM_HTTP_CANCELLED"},
      {R"({"error":"SYSTEM_HTTP_INVALID_REQUEST"})", "SYSTEM_HTTP_NETWORK"},
      {R"({"error":42})", "SYSTEM_HTTP_NETWORK"},
      {"not json", "SYSTEM_HTTP_NETWORK"},
      {"", "SYSTEM_HTTP_NETWORK"},
      {R"({"status":200})", "SYSTEM_HTTP_NETWORK"},
      {R"({"status":200,"status":200})", "SYSTEM_HTTP_NETWORK"},
  };
  for (const auto& c : cases) {
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    auto f = call("fetch", Json{{"request", request_json(id)}});
    wait_started(handle);
    ASSERT_TRUE(complete(handle, c.result));
    EXPECT_EQ(code(answer(f)), c.code) << c.result;
  }
}

// A valid but unprepared id answers CANCELLED, a bad id answers INVALID_REQUEST, and a malformed
// request fails the shell's argument check (rfind at position 0 tests the message prefix); none of
// them reaches the transport.
TEST_F(SystemHttpRegistry, FetchWithoutAPreparedEntry) {
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(new_id())}})), "SYSTEM_HTTP_CANCELLED");
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json("nope")}})),
            "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_EQ(code(run("fetch", Json{{"request", Json{{"id", new_id()}}}}))
                .rfind("invalid args `request` for command `fetch`", 0),
            0u);
  EXPECT_EQ(request_count(), 0u);
}

// The budget is counted from the prepare, not from the fetch, so the time between the two is
// subtracted.
TEST_F(SystemHttpRegistry, FetchTimeBudgetRunsFromThePrepare) {
  HeldClock held;
  // 6 s after the prepare a budget of 5000 ms is used up: no transport call.
  auto id = new_id();
  prepare_ok(id);
  sh::test::backdate(id, 6s);
  // 6 s have passed against a budget of 5000 ms, so the fetch answers TIMEOUT before calling the
  // transport and drops the entry.
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id, 5000)}})), "SYSTEM_HTTP_TIMEOUT");
  EXPECT_EQ(request_count(), 0u);
  EXPECT_FALSE(sh::test::has_entry(id));

  // 5 s after it, 15000 ms leave 10000, handed to the transport. The
  // command's deadline runs on real time from the held instant, so what is
  // left must outlast a slow test.
  id = new_id();
  const auto handle = prepare_ok(id);
  sh::test::backdate(id, 5s);
  auto f = call("fetch", Json{{"request", request_json(id, 15000)}});
  wait_started(handle);
  const auto sent = Json::parse(last_request())["timeoutMs"].get<std::uint64_t>();
  // 15000 ms requested minus the 5000 ms since prepare leaves the 10000 ms handed on.
  EXPECT_EQ(sent, 10000u);
  complete(handle, response_json());
  EXPECT_TRUE(answer(f).ok);
}

// Start return codes map -1 to INVALID_REQUEST, -2 to CANCELLED and -3 to TIMEOUT, and -7 is
// answered like -1; each refusal must still remove the entry and cancel the handle exactly once.
TEST_F(SystemHttpRegistry, FetchStartRefusals) {
  struct Case {
    std::int32_t rc;
    std::string code;
  } cases[] = {{-1, "SYSTEM_HTTP_INVALID_REQUEST"},
               {-2, "SYSTEM_HTTP_CANCELLED"},
               {-3, "SYSTEM_HTTP_TIMEOUT"},
               {-7, "SYSTEM_HTTP_INVALID_REQUEST"}};
  for (const auto& c : cases) {
    {
      std::lock_guard g(fake().mutex);
      fake().start_rc = c.rc;
    }
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id)}})), c.code);
    // The guard ends the request: entry removed, transport told.
    EXPECT_FALSE(sh::test::has_entry(id));
    EXPECT_EQ(cancel_count(handle), 1u);
  }
}

// When the policy refuses the request at fetch time, the already prepared handle is cancelled
// once, so a later valid fetch of that id finds nothing and answers CANCELLED.
TEST_F(SystemHttpRegistry, PolicyFailureAtFetchReleasesThePreparedEntry) {
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  EXPECT_EQ(
      code(run("fetch", Json{{"request", request_json(id, 5000, "https://evil.example/api/x")}})),
      "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_EQ(cancel_count(handle), 1u);
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id)}})), "SYSTEM_HTTP_CANCELLED");
  // The caller gate comes first: a foreign window cancels nothing.
  const auto other = new_id();
  const auto other_handle = prepare_ok(other);
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(other)}}, Caller{.window = "x"})),
            "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_TRUE(sh::test::has_entry(other));
  EXPECT_EQ(cancel_count(other_handle), 0u);
}

TEST_F(SystemHttpRegistry, CompletionBeforeTheStartCallReturns) {
  {
    std::lock_guard g(fake().mutex);
    // The fake completes the transfer inside the start call itself, before start returns; the
    // fetch must still pick up that result.
    fake().on_start = [](std::uint64_t h) { complete(h, response_json("eW8=")); };
  }
  const auto id = new_id();
  prepare_ok(id);
  auto a = run("fetch", Json{{"request", request_json(id)}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["bodyBase64"], "eW8=");
}

TEST_F(SystemHttpRegistry, FetchTimesOutAtItsDeadline) {
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  // A 40 ms budget with no completion answers TIMEOUT and cancels once; the later complete returns
  // false because the handle is no longer live.
  auto a = run("fetch", Json{{"request", request_json(id, 40)}});
  EXPECT_EQ(code(a), "SYSTEM_HTTP_TIMEOUT");
  EXPECT_FALSE(sh::test::has_entry(id));
  EXPECT_EQ(cancel_count(handle), 1u);
  // The transfer was cancelled; a late result changes nothing.
  EXPECT_FALSE(complete(handle, response_json()));
}

// A second fetch of an id whose first fetch is still in flight is refused, and the first fetch is
// then answered CANCELLED, with a single cancel sent.
TEST_F(SystemHttpRegistry, ASecondFetchOfOneIdCancelsTheFirst) {
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  auto first = call("fetch", Json{{"request", request_json(id)}});
  wait_started(handle);
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id)}})), "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_EQ(code(answer(first)), "SYSTEM_HTTP_CANCELLED");
  EXPECT_EQ(cancel_count(handle), 1u);
  EXPECT_FALSE(sh::test::has_entry(id));
}

TEST_F(SystemHttpRegistry, AFinishedFetchNeverTouchesANewRequestUnderItsId) {
  // The result arrives inside the start call and the page prepares the same
  // id again before the first fetch has returned: the first fetch's end
  // must leave the new entry alone.
  const auto id = new_id();
  prepare_ok(id);
  // Written from inside the start callback and read only after the fetch returns; zero stands for
  // "no entry found" and is asserted against below.
  std::atomic<std::uint64_t> second_handle{0};
  {
    std::lock_guard g(fake().mutex);
    fake().on_start = [&](std::uint64_t h) {
      complete(h, response_json());
      auto again = call("prepare", Json{{"id", id}});
      EXPECT_TRUE(answer(again).ok);
      second_handle = sh::test::handle_of(id).value_or(0);
    };
  }
  EXPECT_TRUE(run("fetch", Json{{"request", request_json(id)}}).ok);
  {
    std::lock_guard g(fake().mutex);
    // Cleared so the second fetch below does not repeat the complete-and-prepare inside its own
    // start.
    fake().on_start = nullptr;
  }
  ASSERT_NE(second_handle.load(), 0u);
  // The new entry keeps its own handle and was never cancelled, so the first fetch's cleanup did
  // not touch it.
  EXPECT_EQ(sh::test::handle_of(id), second_handle.load());
  EXPECT_EQ(cancel_count(second_handle), 0u);
  auto f = call("fetch", Json{{"request", request_json(id)}});
  wait_started(second_handle);
  complete(second_handle, response_json());
  EXPECT_TRUE(answer(f).ok);
}

// --------------------------------------------------------- exactly once

TEST_F(SystemHttpRegistry, CancelRacesCompletionExactlyOnce) {
  int cancelled = 0, completed = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    auto f = call("fetch", Json{{"request", request_json(id)}});
    wait_started(handle);
    // The completion runs on its own thread while cancel runs on this one, so either may take the
    // entry first.
    std::thread completer([&] { complete(handle, response_json()); });
    auto c = call("cancel", Json{{"id", id}});
    completer.join();
    auto a = answer(f);
    auto ca = answer(c);
    // Cancel answers ok with null whichever side won; only the fetch answer shows who won.
    EXPECT_TRUE(ca.ok);
    EXPECT_EQ(ca.value, nullptr);
    if (a.ok) {
      ++completed;
      EXPECT_EQ(a.value.dump(), response_json());
    } else {
      ++cancelled;
      EXPECT_EQ(code(a), "SYSTEM_HTTP_CANCELLED");
      // When cancel wins, exactly one cancel reaches the transport.
      EXPECT_EQ(cancel_count(handle), 1u);
    }
    EXPECT_FALSE(sh::test::has_entry(id));
  }
  EXPECT_EQ(cancelled + completed, kRaceRounds);
}

TEST_F(SystemHttpRegistry, DeadlineRacesCompletionExactlyOnce) {
  // Whoever takes the entry decides: a time-out answer means the deadline
  // took it (and cancelled the transfer); a result that took it first is
  // answered even when the deadline has passed meanwhile. A large result
  // keeps the completion busy between taking the entry and handing the
  // result over, right where the deadline tends to fall.
  const std::string large = response_json(std::string(1 << 20, 'A'));
  for (int round = 0; round < kRaceRounds; ++round) {
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    // A 3 ms budget, short enough that the deadline can even expire before the transfer has
    // started.
    auto f = call("fetch", Json{{"request", request_json(id, 3)}});
    if (!started_before_answer(handle, f)) {
      EXPECT_EQ(code(answer(f)), "SYSTEM_HTTP_TIMEOUT");
      continue;
    }
    // Sleeps between 2500 and 3400 µs (round 7 gives 2500 + 700 = 3200 µs) to land on both sides
    // of the 3 ms deadline.
    std::this_thread::sleep_for(std::chrono::microseconds(2500 + (round % 10) * 100));
    const bool delivered = complete(handle, large);
    auto a = answer(f);
    if (a.ok) {
      // An ok answer requires that the fake reported the completion as accepted and that no cancel
      // was sent.
      EXPECT_TRUE(delivered);
      EXPECT_EQ(a.value["bodyBase64"].get_ref<const std::string&>().size(), std::size_t{1} << 20);
      EXPECT_EQ(cancel_count(handle), 0u);
    } else {
      EXPECT_EQ(code(a), "SYSTEM_HTTP_TIMEOUT");
      EXPECT_EQ(cancel_count(handle), 1u) << "a time-out that did not take the request";
    }
    EXPECT_FALSE(sh::test::has_entry(id));
  }
}

TEST_F(SystemHttpRegistry, CallbacksAfterPurgeChangeNothing) {
  const auto stale = new_id();
  const auto stale_handle = prepare_ok(stale);
  // At 15 s old the entry is stale, so the next prepare of any id purges it.
  sh::test::backdate(stale, 15s);
  const auto fresh = new_id();
  const auto fresh_handle = prepare_ok(fresh);  // purges the stale entry
  EXPECT_FALSE(sh::test::has_entry(stale));
  const auto before = sh::test::entry_count();

  const std::string result = response_json();
  // Every kind of late callback is sent for the purged handle: a completion with data, stream
  // events with and without payload including an unknown kind 9, and a completion with no data;
  // none may change the entry count or the fresh entry's handle.
  sh::on_request_complete(stale_handle, reinterpret_cast<const std::uint8_t*>(result.data()),
                          static_cast<std::intptr_t>(result.size()));
  const std::string h = head_json();
  sh::on_stream_event(stale_handle, 0, reinterpret_cast<const std::uint8_t*>(h.data()),
                      static_cast<std::intptr_t>(h.size()));
  sh::on_stream_event(stale_handle, 1, reinterpret_cast<const std::uint8_t*>("ab"), 2);
  sh::on_stream_event(stale_handle, 2, nullptr, 0);
  sh::on_stream_event(stale_handle, 9, nullptr, 0);
  sh::on_request_complete(stale_handle, nullptr, 0);

  EXPECT_EQ(sh::test::entry_count(), before);
  EXPECT_EQ(sh::test::handle_of(fresh), fresh_handle);
  // A completion meant for a prepared entry (no fetch waiting) just drops it.
  sh::on_request_complete(fresh_handle, nullptr, 0);
  EXPECT_FALSE(sh::test::has_entry(fresh));
}

// --------------------------------------------------------------- stream

TEST_F(SystemHttpRegistry, StreamAnswersTheHeadAndSendsTheBodyInOrder) {
  Caller caller;
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  auto f = call("stream", stream_args(id), caller);
  wait_started(handle);
  // The stream command is answered as soon as the head is handed over, with the head as its value;
  // the body then follows on the channel.
  ASSERT_TRUE(head(handle, head_json(200)));
  auto a = answer(f);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), head_json(200));
  chunk(handle, "ab");
  chunk(handle, std::string("\x00\xff", 2));
  // An empty chunk produces no message, which is why exactly three messages are awaited.
  chunk(handle, "");  // never sent as a message
  done(handle);
  auto messages = caller.page->wait_messages(kChannel, 3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].dump(), R"({"type":"chunk","dataBase64":"YWI="})");
  EXPECT_EQ(messages[1].dump(), R"({"type":"chunk","dataBase64":"AP8="})");
  EXPECT_EQ(messages[2].dump(), R"({"type":"end"})");
  EXPECT_FALSE(sh::test::has_entry(id));
}

// The byte limits are 4194304 (4 MiB) for a 200 response and 262144 (256 KiB) for a 404; one byte
// past a limit ends the stream with an INVALID_RESPONSE error instead of end.
TEST_F(SystemHttpRegistry, StreamByteBudgets) {
  struct Case {
    int status;
    std::size_t body;
    std::string last;
  } cases[] = {
      {200, 4194304, R"({"type":"end"})"},
      {200, 4194305, R"({"type":"error","code":"SYSTEM_HTTP_INVALID_RESPONSE"})"},
      {404, 262144, R"({"type":"end"})"},
      {404, 262145, R"({"type":"error","code":"SYSTEM_HTTP_INVALID_RESPONSE"})"},
  };
  for (const auto& c : cases) {
    Caller caller;
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    auto f = call("stream", stream_args(id), caller);
    wait_started(handle);
    head(handle, head_json(c.status));
    auto a = answer(f);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["status"], c.status);
    const std::string piece(65536, 'x');
    std::size_t sent = 0;
    // Sends 64 KiB pieces while they fit, then the remainder as 'y' bytes; for 4194305 that is 64
    // pieces and then a single byte that crosses the limit.
    while (sent + piece.size() <= c.body) {
      chunk(handle, piece);
      sent += piece.size();
    }
    if (sent < c.body) chunk(handle, std::string(c.body - sent, 'y'));
    done(handle);  // dropped when the plugin already ended the stream
    // body / 65536 + 1 messages: for 4194304 that is 64 chunks plus end, and for 262145 it is 4
    // chunks plus the error, because the overrunning chunk itself is never forwarded.
    auto messages = caller.page->wait_messages(kChannel, c.body / piece.size() + 1);
    expect_one_final_last(messages);
    EXPECT_EQ(messages.back().dump(), c.last) << c.status << " " << c.body;
    if (c.last != R"({"type":"end"})") {
      // The overrun cancelled the transfer from a cancel thread.
      EXPECT_TRUE(wait_fake([&](FakeState& s) {
        return std::count(s.cancels.begin(), s.cancels.end(), handle) == 1;
      }));
    }
  }
}

// Before the head, a transport error code, a result that is not JSON, an end without data, a head
// without the required keys and an empty head each answer the command with a code, and nothing is
// sent on the channel.
TEST_F(SystemHttpRegistry, StreamFailuresBeforeTheHeadAnswerTheCommand) {
  const std::string redirect = R"({"error":"SYSTEM_HTTP_REDIRECT"})";
  const std::string not_json = "oops";
  struct Case {
    std::function<void(std::uint64_t)> transport;
    std::string code;
  } cases[] = {
      {[&](std::uint64_t h) { done(h, &redirect); }, "SYSTEM_HTTP_REDIRECT"},
      {[&](std::uint64_t h) { done(h, &not_json); }, "SYSTEM_HTTP_NETWORK"},
      {[](std::uint64_t h) { done(h); }, "SYSTEM_HTTP_NETWORK"},
      {[](std::uint64_t h) { head(h, "{\"status\":200}"); }, "SYSTEM_HTTP_INVALID_RESPONSE"},
      {[](std::uint64_t h) { head(h, ""); }, "SYSTEM_HTTP_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    Caller caller;
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    auto f = call("stream", stream_args(id), caller);
    wait_started(handle);
    chunk(handle, "early");  // body before the head is dropped
    c.transport(handle);
    EXPECT_EQ(code(answer(f)), c.code);
    EXPECT_FALSE(sh::test::has_entry(id));
    EXPECT_TRUE(caller.page->messages(kChannel).empty());
  }
}

// At 15 s old a stream is refused with TIMEOUT and never reaches the transport.
TEST_F(SystemHttpRegistry, StreamStartsOnlyWhileTheEntryIsYoung) {
  HeldClock held;
  auto id = new_id();
  prepare_ok(id);
  sh::test::backdate(id, 15s);
  EXPECT_EQ(code(run("stream", stream_args(id, 90000))), "SYSTEM_HTTP_TIMEOUT");
  EXPECT_EQ(request_count(), 0u);

  id = new_id();
  const auto handle = prepare_ok(id);
  sh::test::backdate(id, 14900ms);
  auto f = call("stream", stream_args(id, 90000));
  wait_started(handle);
  const auto sent = Json::parse(last_request())["timeoutMs"].get<std::uint64_t>();
  // At 14.9 s old, the 90000 ms budget leaves at most 90000 - 14900 = 75100 ms; the lower bound
  // allows for real time passing before the start.
  EXPECT_LE(sent, 75100u);
  EXPECT_GE(sent, 74000u);
  run("cancel", Json{{"id", id}});
  EXPECT_EQ(code(answer(f)), "SYSTEM_HTTP_CANCELLED");

  // A bare "7" is not the channel form, so the shell refuses the argument.
  EXPECT_EQ(code(run("stream", Json{{"request", request_json(new_id())}, {"onEvent", "7"}})),
            "invalid args `onEvent` for command `stream`: invalid channel");
}

TEST_F(SystemHttpRegistry, StreamTimesOutWithoutAHead) {
  Caller caller;
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  // With no head within 40 ms the command answers TIMEOUT and cancels once; a late head is
  // refused, and the channel stays silent.
  EXPECT_EQ(code(run("stream", stream_args(id, 40), caller)), "SYSTEM_HTTP_TIMEOUT");
  EXPECT_EQ(cancel_count(handle), 1u);
  EXPECT_FALSE(head(handle, head_json()));
  EXPECT_TRUE(caller.page->messages(kChannel).empty());
}

TEST_F(SystemHttpRegistry, CancelDuringAStreamEndsItOnceAndLast) {
  for (int round = 0; round < kRaceRounds; ++round) {
    Caller caller;
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    auto f = call("stream", stream_args(id), caller);
    wait_started(handle);
    head(handle, head_json());
    ASSERT_TRUE(answer(f).ok);
    // Chunks large enough that encoding one takes a while, so the cancel
    // often lands while a chunk is on its way to the channel.
    std::thread body([&] {
      const std::string piece(64 * 1024, 'z');
      for (int i = 0; i < 20; ++i) chunk(handle, piece);
      done(handle);
    });
    // Odd rounds wait 1 to 49 µs before cancelling, so the cancel lands at different points in the
    // body.
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    auto c = call("cancel", Json{{"id", id}});
    EXPECT_TRUE(answer(c).ok);
    body.join();
    auto messages = caller.page->wait_messages(kChannel, 1);
    expect_one_final_last(messages);
    const auto last = messages.back().dump();
    // The final message is end if the body finished first, or a CANCELLED error if the cancel won;
    // the 200 µs wait below checks that nothing follows it.
    EXPECT_TRUE(last == R"({"type":"end"})" ||
                last == R"({"type":"error","code":"SYSTEM_HTTP_CANCELLED"})")
        << last;
    // Nothing arrives later either.
    std::this_thread::sleep_for(200us);
    EXPECT_EQ(caller.page->messages(kChannel).size(), messages.size());
    EXPECT_FALSE(sh::test::has_entry(id));
  }
}

TEST_F(SystemHttpRegistry, StreamDeadlineRacesTheHeadExactlyOnce) {
  // A time-out answer means the deadline took the request: the page then
  // hears nothing on the channel. A head handed over first is answered.
  for (int round = 0; round < kRaceRounds; ++round) {
    Caller caller;
    const auto id = new_id();
    const auto handle = prepare_ok(id);
    auto f = call("stream", stream_args(id, 3), caller);
    if (!started_before_answer(handle, f)) {
      EXPECT_EQ(code(answer(f)), "SYSTEM_HTTP_TIMEOUT");
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2500 + (round % 10) * 100));
    head(handle, head_json());
    chunk(handle, "abc");
    done(handle);
    auto a = answer(f);
    if (a.ok) {
      // On success the channel gets the one "abc" chunk and then end, so exactly two messages.
      auto messages = caller.page->wait_messages(kChannel, 2);
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages.back().dump(), R"({"type":"end"})");
    } else {
      EXPECT_EQ(code(a), "SYSTEM_HTTP_TIMEOUT");
      EXPECT_EQ(cancel_count(handle), 1u);
      EXPECT_TRUE(caller.page->messages(kChannel).empty());
    }
    EXPECT_FALSE(sh::test::has_entry(id));
  }
}

TEST_F(SystemHttpRegistry, StreamEndsWhenThePageIsGone) {
  auto caller = std::make_unique<Caller>();
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  auto f = call("stream", stream_args(id), *caller);
  wait_started(handle);
  head(handle, head_json());
  ASSERT_TRUE(answer(f).ok);
  // The command's task has ended; dropping the page leaves the channel dead.
  std::weak_ptr<FakePage> page = caller->page;
  caller.reset();
  ASSERT_TRUE(eventually([&] { return page.expired(); }));
  // The next chunk finds the channel dead, which ends the request and sends exactly one cancel to
  // the transport.
  chunk(handle, "abc");
  EXPECT_FALSE(sh::test::has_entry(id));
  EXPECT_TRUE(wait_fake(
      [&](FakeState& s) { return std::count(s.cancels.begin(), s.cancels.end(), handle) == 1; }));
}

// --------------------------------------------------------------- cancel

TEST_F(SystemHttpRegistry, CancelCommand) {
  // Cancelling a valid but unknown id answers ok with null and never reaches the transport, while
  // a malformed id is refused.
  auto a = run("cancel", Json{{"id", new_id()}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(code(run("cancel", Json{{"id", "0b6f1a52"}})), "SYSTEM_HTTP_INVALID_REQUEST");
  auto cancels = [] {
    std::lock_guard g(fake().mutex);
    return fake().cancels.size();
  };
  const auto before = cancels();
  EXPECT_TRUE(run("cancel", Json{{"id", new_id()}}).ok);
  EXPECT_EQ(cancels(), before);  // an unknown id does not reach the transport
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  // A foreign window cannot cancel: the entry survives until the main window cancels it, after
  // which a fetch of that id answers CANCELLED.
  EXPECT_EQ(code(run("cancel", Json{{"id", id}}, Caller{.window = "other"})),
            "SYSTEM_HTTP_INVALID_REQUEST");
  EXPECT_TRUE(sh::test::has_entry(id));
  EXPECT_TRUE(run("cancel", Json{{"id", id}}).ok);
  EXPECT_FALSE(sh::test::has_entry(id));
  EXPECT_EQ(cancel_count(handle), 1u);
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(id)}})), "SYSTEM_HTTP_CANCELLED");
}

TEST_F(SystemHttpRegistry, UnknownCommandsAreLeftToTheShell) {
  shell::Invoke inv;
  // Command names are matched case-sensitively, so "Prepare" is not handled and false passes it
  // back to the shell.
  inv.command = "Prepare";
  EXPECT_FALSE(veltaro::plugins::system_http_invoke_handler(inv));
  auto plugin = veltaro::plugins::system_http_plugin();
  EXPECT_EQ(plugin.name, "system-http");
  EXPECT_EQ(plugin.init_script,
            "Object.defineProperty(window, '__VELTARO_SYSTEM_HTTP__', { value: true });");
  // The plugin registers no setup step.
  EXPECT_FALSE(static_cast<bool>(plugin.setup));
}
