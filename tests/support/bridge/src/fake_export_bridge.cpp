/*
 * A scripted export bridge for tests. Each bridge call plays the next step of its own script.
 * Cancel requests go to scripts separate from ordinary exchanges, so a test can script
 * cancellation on its own. The free helpers build the failures, wire keys and reservation replies
 * that tests put into those scripts.
 */
#include "veltaro/testing/bridge/fake_export_bridge.hpp"

namespace veltaro::testing::bridge {

FakeExportBridge::FakeExportBridge() {
  // Through `otherwise`, availability gets the answer {3, 1` and both cancel scripts get an
  // Unavailable error, so a test that scripts no cancel step sees cancellation fail.
  availability_calls->otherwise(AvailabilityCalls::StepT::answer(ex::BridgeAvailability{3, 1}));
  cancel_calls->otherwise(
      ExchangeCalls::StepT::error(bridge_error(ex::ExportErrorCode::Unavailable)));
  share_cancel_calls->otherwise(
      ShareCalls::StepT::error(bridge_error(ex::ExportErrorCode::Unavailable)));
}

// All five scripts get the same sleeper, so scripted delays follow one clock, such as a
// ManualClock's sleeper.
void FakeExportBridge::set_sleeper(const Sleeper& sleeper) {
  exchange_calls->set_sleeper(sleeper);
  cancel_calls->set_sleeper(sleeper);
  share_calls->set_sleeper(sleeper);
  share_cancel_calls->set_sleeper(sleeper);
  availability_calls->set_sleeper(sleeper);
}

rt::Task<ex::BridgeResult<ex::ExportReply>> FakeExportBridge::exchange(ex::ExportRequest request) {
  // A request holding the CancelRequest alternative goes to `cancel_calls`; any other request goes
  // to `exchange_calls`.
  auto& script = std::holds_alternative<ex::CancelRequest>(request) ? cancel_calls : exchange_calls;
  return ExchangeCalls::play(script, std::move(request));
}

rt::Task<ex::BridgeResult<support::Json>> FakeExportBridge::share_exchange(
    ex::ExportRequest request, ex::ShareCommit commit) {
  auto& script =
      std::holds_alternative<ex::CancelRequest>(request) ? share_cancel_calls : share_calls;
  // The commit travels with the request in one ShareCall, so a share script sees both.
  return ShareCalls::play(script, ShareCall{std::move(request), std::move(commit)});
}

rt::Task<ex::BridgeResult<ex::BridgeAvailability>> FakeExportBridge::availability() {
  return AvailabilityCalls::play(availability_calls, NoArguments{});
}

ex::BridgeFailure bridge_error(ex::ExportErrorCode code, std::string message) {
  ex::BridgeFailure f;
  f.code = code;
  f.message = std::move(message);
  return f;
}

ex::WireKey wire_key(const ex::LiveKey& key) {
  return ex::WireKey{key.operation_id.canonical(), key.generation.canonical()};
}

ex::ReservationReply reservation_for(const ex::BeginRequest& begin) {
  // Echoes the begin request's operation id, generation, document and host deadline; the leading 2
  // is passed as it stands.
  return ex::ReservationReply{2, ex::WireKey{begin.operation_id, begin.generation}, begin.document,
                              begin.host_deadline};
}

support::Json share_reservation_for(const ex::BeginRequest& begin) {
  // Mirrors reservation_for in the share reservation's JSON form, with a leading 1.
  return ex::write_share_reservation(ex::ShareReservation{
      1, ex::WireKey{begin.operation_id, begin.generation}, begin.document, begin.host_deadline});
}

}  // namespace veltaro::testing::bridge
