#pragma once
// The export and share families' fake bridge, on the scripting core. Each
// bridge operation has its own script; native cancels go to scripts of
// their own so that they never use up a step the test meant for a command.
#include <memory>

#include "veltaro/core/native_export.hpp"
#include "veltaro/testing/bridge/scripted_calls.hpp"

namespace veltaro::testing::bridge {

namespace ex = core::native_export;

struct ShareCall {
  ex::ExportRequest request;
  ex::ShareCommit commit;
};
struct NoArguments {};

class FakeExportBridge final : public ex::ExportBridge {
 public:
  using ExchangeCalls = ScriptedCalls<ex::ExportRequest, ex::BridgeResult<ex::ExportReply>>;
  using ShareCalls = ScriptedCalls<ShareCall, ex::BridgeResult<support::Json>>;
  using AvailabilityCalls = ScriptedCalls<NoArguments, ex::BridgeResult<ex::BridgeAvailability>>;

  FakeExportBridge();

  // Begin, prepare, status and present of export.
  const std::shared_ptr<ExchangeCalls> exchange_calls = std::make_shared<ExchangeCalls>();
  // Export's native cancels (answered with an error unless scripted).
  const std::shared_ptr<ExchangeCalls> cancel_calls = std::make_shared<ExchangeCalls>();
  // Begin, prepare, status and present of share.
  const std::shared_ptr<ShareCalls> share_calls = std::make_shared<ShareCalls>();
  // Share's native cancels (answered with an error unless scripted).
  const std::shared_ptr<ShareCalls> share_cancel_calls = std::make_shared<ShareCalls>();
  // Answers "available" (status 3, version 1) unless scripted.
  const std::shared_ptr<AvailabilityCalls> availability_calls =
      std::make_shared<AvailabilityCalls>();

  // Every script's delays follow this sleeper.
  void set_sleeper(const Sleeper& sleeper);

  rt::Task<ex::BridgeResult<ex::ExportReply>> exchange(ex::ExportRequest request) override;
  rt::Task<ex::BridgeResult<support::Json>> share_exchange(ex::ExportRequest request,
                                                           ex::ShareCommit commit) override;
  rt::Task<ex::BridgeResult<ex::BridgeAvailability>> availability() override;
};

ex::BridgeFailure bridge_error(ex::ExportErrorCode code, std::string message = "bridge text");

// Replies built from the request they answer.
ex::WireKey wire_key(const ex::LiveKey& key);
ex::ReservationReply reservation_for(const ex::BeginRequest& begin);
support::Json share_reservation_for(const ex::BeginRequest& begin);

}  // namespace veltaro::testing::bridge
