// native_lan_discover: one DNS-SD discovery per session, run as a blocking
// task while the command watches the session in short slices.
#include <asio/post.hpp>

#include "common.hpp"
#include "veltaro/core/native_lan/avahi_dns.hpp"
#include "veltaro/runtime/channels.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::core::native_lan {

using namespace detail;

namespace {

// Claims a discovery run under the broker lock and then runs every later step inside `steps`. Any
// failure there goes through fail_step, which ends the session and stops the epoch guard if one
// was started.
rt::Task<std::expected<Json, LanError>> discover_body(std::shared_ptr<shell::Window> window,
                                                      std::shared_ptr<NativeLanBroker> lan_broker,
                                                      std::string operation_id,
                                                      std::string generation) {
  using namespace asio::experimental::awaitable_operators;
  NativeLanBroker& broker = *lan_broker;
  const LanTiming& timing = broker.timing();
  // One absolute budget for the whole command: the blocking task, the watch loop and both
  // interface reads are all held to it.
  auto budget = rt::Clock::now() + timing.discovery_budget;
  SessionRef session;
  {
    // The lock lives only in this block, so it is released before the first await.
    VELTARO_CO_TRY(lock, lock_lan_broker(broker));
    VELTARO_CO_TRY(claimed, begin_discovery_run(*lock, operation_id, generation));
    session = std::move(*claimed);
  }

  // From here every failure ends the session.
  std::optional<EpochGuard> guard;
  // Only written once discovery has succeeded; it is read after `steps` returns.
  bool truncated = false;
  auto steps = [&]() -> rt::Task<std::expected<std::vector<PublishedDevice>, LanError>> {
    using Outcome = std::expected<std::vector<PublishedDevice>, LanError>;
    // For example, a session deadline at now+30 s and a budget at now+10 s give a step deadline of
    // now+10 s.
    auto step_deadline = earlier(session->deadline, budget);
    VELTARO_CO_TRY_STEP(check_step(*session, step_deadline));
    VELTARO_CO_TRY(started,
                   co_await start_network_epoch(timing.epoch, broker.environment().change_source));
    // Kept outside the lambda, so the failure path can still reach it.
    guard = *started;
    VELTARO_CO_TRY_STEP(check_step(*session, step_deadline));
    VELTARO_CO_TRY(interfaces, discovery_interfaces(broker, *session, budget));
    // If the network epoch moved while the interfaces were being read, the list may be stale.
    if (!epoch_unchanged(*guard)) co_return std::unexpected(lan_error(kCodeNetworkChanged));
    VELTARO_CO_TRY_STEP(check_step(*session, step_deadline));
    {
      VELTARO_CO_TRY(lock, lock_lan_broker(broker));
      VELTARO_CO_TRY_STEP(bind_session_network(*lock, *session, *interfaces, *guard));
    }

    VELTARO_CO_TRY(local, broker.environment().local_addresses());

    bool idle = false;
    // A process-wide flag allows only one blocking discovery at a time. Until the task is posted,
    // every early exit has to clear the flag itself, which is what `refuse` does.
    if (!DISCOVERY_TASK_RUNNING.compare_exchange_strong(idle, true))
      co_return std::unexpected(lan_error(kCodeBusy));
    auto refuse = [&](LanError e) -> Outcome {
      DISCOVERY_TASK_RUNNING.store(false);
      return std::unexpected(e);
    };
    if (auto ok = check_scope(*session); !ok) co_return refuse(ok.error());
    if (auto ok = require_foreground_main_window(*window); !ok) co_return refuse(ok.error());
    if (rt::Clock::now() >= budget) co_return refuse(lan_error(kCodeTimeout));

    // The daemon's calls block: they run on the blocking pool, and the task
    // clears the flag when it ends. Each call may wait the bus library's 25 s
    // for a daemon that has stopped answering; however this wait ends, the
    // connection is cut with it, so the task ends within a slice.
    auto cutoff = std::make_shared<dnssd::Cutoff>();
    // Cuts the daemon connection on every exit from `steps`, including a failed watch, so the
    // blocking call wakes and the task ends.
    struct CutOnExit {
      std::shared_ptr<dnssd::Cutoff> cutoff;
      ~CutOnExit() { cutoff->cut(); }
    } cut_on_exit{cutoff};
    auto [tx, rx] = rt::make_oneshot<std::expected<DiscoveryResult, LanError>>();
    asio::post(rt::Runtime::global().blocking_pool(),
               [session, list = *interfaces, local = *local, step_deadline, timing, cutoff,
                tx = std::move(tx)]() mutable {
                 // The flag is cleared when the task ends, whatever discover_services returns. The
                 // send result is ignored because the receiver may already be gone.
                 struct ClearFlag {
                   ~ClearFlag() { DISCOVERY_TASK_RUNNING.store(false); }
                 } clear;
                 (void)tx.send(discover_services(*session, list, local, step_deadline, timing,
                                                 std::move(cutoff)));
               });

    // Cancels the session as well as failing, so that the blocking discovery sees the
    // cancellation.
    auto watch = [&]() -> std::expected<void, LanError> {
      if (auto ok = check_scope(*session); !ok) {
        cancel_session(*session);
        return ok;
      }
      if (auto ok = require_foreground_main_window(*window); !ok) {
        cancel_session(*session);
        return ok;
      }
      if (rt::Clock::now() >= budget) {
        cancel_session(*session);
        return std::unexpected(lan_error(kCodeTimeout));
      }
      return {};
    };
    // Layers: whether a value was taken, whether the channel closed without a send, and the
    // discovery outcome itself.
    std::optional<std::expected<std::expected<DiscoveryResult, LanError>, rt::ChannelClosed>> done;
    for (;;) {
      VELTARO_CO_TRY_STEP(watch());
      done = rx.try_take();
      if (done) break;
      auto left = budget - rt::Clock::now();
      // Wakes on the result or after one slice, whichever comes first, but never sleeps past the
      // budget.
      co_await (rx.ready() || rt::sleep_for(std::min(timing.wait_slice, left)));
    }
    // The channel closed without a send, so the task ended without sending a result.
    if (!*done) co_return std::unexpected(lan_error(kCodeDiscoveryFailed));
    if (!**done) co_return std::unexpected((**done).error());
    // Checked again here, because the wait may have outlasted the window or the scope.
    VELTARO_CO_TRY_STEP(watch());
    DiscoveryResult found = std::move(***done);

    // A changed interface list means the candidates may belong to another network.
    VELTARO_CO_TRY(after, discovery_interfaces(broker, *session, budget));
    if (!interfaces_equal(*after, *interfaces))
      co_return std::unexpected(lan_error(kCodeNetworkChanged));
    VELTARO_CO_TRY_STEP(require_foreground_main_window(*window));
    VELTARO_CO_TRY(local_now, broker.environment().local_addresses());
    VELTARO_CO_TRY(lock, lock_lan_broker(broker));
    VELTARO_CO_TRY_STEP(check_step(*session, step_deadline));
    truncated = found.truncated;
    co_return publish_candidates(*lock, *session, std::move(found.candidates), *local_now);
  };
  auto result = co_await steps();
  if (!result) {
    fail_step(broker, *session, guard ? &*guard : nullptr);
    co_return std::unexpected(result.error());
  }
  co_return discovery_json(*session, *result, truncated);
}

}  // namespace

rt::Task<void> native_lan_discover(shell::Invoke inv) {
  // step_command supplies the window, the broker, the operation id and the generation in the order
  // of discover_body's parameters.
  return step_command(std::move(inv), discover_body);
}

}  // namespace veltaro::core::native_lan
