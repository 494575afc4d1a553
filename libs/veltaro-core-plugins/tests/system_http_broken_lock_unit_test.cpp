// A registry lock left broken by a failing holder: the commands answer
// "SYSTEM_HTTP_NETWORK", cancel and the transport's callbacks do nothing,
// and a waiting command ends at its deadline. Breaking the lock is for the
// whole process, so this runs in its own executable.
#include "system_http_test_support.hpp"

using namespace sh_test;

namespace {
class SystemHttpBrokenLock : public FakeTransportTest {};
}  // namespace

TEST_F(SystemHttpBrokenLock, CommandsAnswerNetworkAndCallbacksDoNothing) {
  Caller caller;
  const auto stream_id = new_id();
  const auto stream_handle = prepare_ok(stream_id);
  auto s =
      call("stream", Json{{"request", request_json(stream_id, 5000)}, {"onEvent", "__CHANNEL__:3"}},
           caller);
  ASSERT_TRUE(wait_fake([&](FakeState& st) { return st.transfers.contains(stream_handle); }));
  head(stream_handle, head_json());
  ASSERT_TRUE(answer(s).ok);

  // A fetch is waiting when the lock breaks.
  const auto id = new_id();
  const auto handle = prepare_ok(id);
  auto f = call("fetch", Json{{"request", request_json(id, 1000)}});
  ASSERT_TRUE(wait_fake([&](FakeState& st) { return st.transfers.contains(handle); }));

  sh::test::break_registry_lock();

  // The result is dropped; the fetch ends at its deadline.
  EXPECT_TRUE(complete(handle, response_json()));
  EXPECT_EQ(code(answer(f)), "SYSTEM_HTTP_TIMEOUT");

  // Stream events are dropped: no message reaches the page.
  chunk(stream_handle, "abc");
  done(stream_handle);
  EXPECT_TRUE(caller.page->messages(3).empty());

  EXPECT_EQ(code(run("prepare", Json{{"id", new_id()}})), "SYSTEM_HTTP_NETWORK");
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json(new_id())}})), "SYSTEM_HTTP_NETWORK");
  EXPECT_EQ(
      code(run("stream", Json{{"request", request_json(new_id())}, {"onEvent", "__CHANNEL__:4"}})),
      "SYSTEM_HTTP_NETWORK");
  // Policy failures still answer their own code first.
  EXPECT_EQ(code(run("fetch", Json{{"request", request_json("bad")}})),
            "SYSTEM_HTTP_INVALID_REQUEST");

  // Cancel does nothing and answers null.
  const auto cancels_before = cancel_count(handle);
  auto c = run("cancel", Json{{"id", id}});
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.value, nullptr);
  EXPECT_EQ(cancel_count(handle), cancels_before);

  // A broken head still stops its transfer, from a cancel thread.
  const std::string broken = "{}";
  sh::on_stream_event(987654321, 0, reinterpret_cast<const std::uint8_t*>(broken.data()), 2);
  EXPECT_TRUE(wait_fake([](FakeState& st) {
    return std::count(st.cancels.begin(), st.cancels.end(), 987654321u) == 1;
  }));
}
