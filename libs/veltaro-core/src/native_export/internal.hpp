#pragma once
// Pieces the export and share halves of the module share.
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <utility>

#include "veltaro/core/native_export.hpp"

namespace veltaro::core::native_export::detail {

// A bridge call that may never complete, bounded: the call runs as its own
// task; at the bound the caller goes on with `on_timeout`, and whatever the
// call gives later goes to `late`. So the in-flight flag the caller holds
// is released at the bound at the latest: a stuck bridge cannot keep the
// family busy for good.
template <class Output>
rt::Task<Output> bounded_call(std::function<rt::Task<Output>()> call, rt::Clock::time_point bound,
                              wait::WaitTiming timing, Output on_timeout,
                              wait::LateOutputHandler<Output> late) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = wait::make_delivery<Output>(std::move(late));
  rt::spawn([call = std::move(call), tx = std::move(tx)]() mutable -> rt::Task<void> {
    auto pending = call();
    Output out = co_await std::move(pending);
    auto gate = tx.gate();
    auto sent = wait::deliver(std::move(tx), wait::DeliveryItem<Output>(std::move(out)));
    if (!sent && sent.error().has_value()) gate->hand_back(std::move(*sent.error()));
  });
  {
    auto on_ready = rx.ready();
    auto on_time = timing.source().sleep_until(bound);
    co_await (std::move(on_ready) || std::move(on_time));
  }
  if (auto item = rx.try_take(); item && item->has_value() && (*item)->has_value()) {
    co_return std::move(***item);
  }
  co_return on_timeout;  // `rx` goes now; a later output reaches `late`
}

// A step's output inside the module: the bridge's answer, or that it gave
// none within the bound.
template <class T>
struct StepOutput {
  BridgeResult<T> result;
  bool timed_out = false;
};

inline BridgeFailure bridge_failure(ExportErrorCode code) {
  BridgeFailure f;
  f.code = code;
  return f;
}

inline ExportError err(ExportErrorCode code, bool may = false) { return ExportError{code, may}; }

// A watch that never signals (for waits that no session can cancel).
wait::CancelWatch quiet_watch();

bool key_matches(const WireKey& wire, const LiveKey& live);
std::optional<LiveKey> parse_wire_key(const WireKey& wire);

// The share half of the native cancel (the export half is in session.cpp).
void send_share_cancel(const std::shared_ptr<NativeExportBroker>& broker,
                       const std::shared_ptr<ExportSession>& session,
                       const std::shared_ptr<ExportBridge>& bridge, LiveKey key,
                       rt::Clock::time_point bound, wait::InFlightClaim claim);

// Finishes the operation when the command is dropped before it answers.
class DropGuard {
 public:
  DropGuard(std::shared_ptr<NativeExportBroker> b, std::shared_ptr<ExportSession> s)
      : broker_(std::move(b)), session_(std::move(s)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (broker_ && session_) broker_->finish_export_operation(session_, ExportPhase::Cancelled);
  }
  void disarm() { broker_.reset(); }

 private:
  std::shared_ptr<NativeExportBroker> broker_;
  std::shared_ptr<ExportSession> session_;
};

}  // namespace veltaro::core::native_export::detail
