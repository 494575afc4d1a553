#pragma once
// The photo and camera families' fake bridge: the session's steps are
// played from one script, its native cancels from another (they are sent
// on their own task, so they must not take a step meant for the next
// command). Cancels answer at once unless scripted otherwise.
#include <memory>

#include "veltaro/core/native_photos.hpp"
#include "veltaro/testing/bridge/scripted_calls.hpp"

namespace veltaro::testing::bridge {

class FakePhotoBridge final : public core::native_photos::PhotoBridge {
 public:
  using Calls = ScriptedCalls<core::native_photos::PhotoRequest, core::native_photos::PhotoOutcome>;
  using S = Calls::StepT;

  FakePhotoBridge() {
    cancels->otherwise(S::error(
        core::native_photos::PhotoError{core::native_photos::PhotoErrorCode::Cancelled, {}}));
  }

  rt::Task<core::native_photos::PhotoOutcome> call(
      core::native_photos::PhotoRequest request) override {
    if (std::holds_alternative<core::native_photos::CancelRequest>(request))
      return Calls::play(cancels, std::move(request));
    return Calls::play(calls, std::move(request));
  }

  const std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  const std::shared_ptr<Calls> cancels = std::make_shared<Calls>();
};

}  // namespace veltaro::testing::bridge
