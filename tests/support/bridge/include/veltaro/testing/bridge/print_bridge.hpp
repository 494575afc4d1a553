#pragma once
// The print session's fake bridge: steps are played from one script and
// native cancels from another (they run on their own task and must not
// take a step meant for the next command). Each call keeps the guard the
// session handed over, so a script can ask it as the platform would.
// Cancels answer at once unless scripted otherwise.
#include <memory>

#include "veltaro/core/native_print_ios.hpp"
#include "veltaro/testing/bridge/scripted_calls.hpp"

namespace veltaro::testing::bridge {

struct PrintCall {
  core::native_print_ios::PrintRequest request;
  core::native_print_ios::PrintStepGuard guard;
};

class FakePrintBridge final : public core::native_print_ios::PrintBridge {
 public:
  using Calls = ScriptedCalls<PrintCall, core::native_print_ios::PrintOutcome>;
  using S = Calls::StepT;

  FakePrintBridge() {
    cancels->otherwise(S::error(core::native_print_ios::PrintError{
        core::native_print_ios::PrintErrorCode::Cancelled, {}, false}));
  }

  rt::Task<core::native_print_ios::PrintOutcome> call(
      core::native_print_ios::PrintRequest request,
      core::native_print_ios::PrintStepGuard guard) override {
    const bool cancel = std::holds_alternative<core::native_print_ios::CancelRequest>(request);
    return Calls::play(cancel ? cancels : calls, PrintCall{std::move(request), std::move(guard)});
  }

  const std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  const std::shared_ptr<Calls> cancels = std::make_shared<Calls>();
};

}  // namespace veltaro::testing::bridge
