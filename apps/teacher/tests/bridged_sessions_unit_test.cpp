// The photo, camera and print-session commands through the real
// registrations and dispatcher: a window other than "main" is refused by
// every one of them, in its family's words.
#include <gtest/gtest.h>

#include <future>

#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/fake_window.hpp"

using namespace veltaro;
using shell::Json;

namespace {

// Sends a request the way a page would: the app's invoke key and origin, the JSON body as bytes,
// and a fake window carrying the label; the shared promise outlives a late callback, and no answer
// within 60 seconds throws instead of hanging.
shell::Answer call(shell::App& app, const std::string& command, const std::string& body,
                   const std::string& label) {
  auto answer = std::make_shared<std::promise<shell::Answer>>();
  auto future = answer->get_future();
  shell::IpcRequest r{command, app.invoke_key(), std::string(shell::kAppOrigin),
                      std::vector<std::uint8_t>(body.begin(), body.end())};
  app.handle_ipc(std::move(r), std::make_shared<veltaro::testing::FakeWindow>(label), nullptr,
                 [answer](shell::Answer a) { answer->set_value(std::move(a)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("no answer");
  return future.get();
}

TEST(BridgedSessions, AWindowOtherThanMainIsRefusedByEveryCommand) {
  // Built from the real builder, context and asset table; the build result is dereferenced
  // directly.
  auto app = *teacher::make_builder().build(teacher::build_app_context(teacher::asset_table()));
  // One body holding every field that any verb below reads, so a refusal cannot come from a
  // missing argument.
  const std::string body =
      R"({"version":1,"operationId":"3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b",)"
      R"("generation":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
      R"("ticket":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","contentBase64":"JVBERi0lJUVPRg=="})";
  const Json photos{{"code", "invalidRequest"}, {"message", "照片操作无效或已失效"}};
  const Json camera{{"code", "invalidRequest"}, {"message", "相机操作无效或已失效"}};
  const Json print{{"code", "invalidRequest"},
                   {"message", "本次打印操作无效或已失效"},
                   {"mayHaveSubmitted", false}};
  // Photos and camera share the six verbs below; print uses prepare and present instead of
  // activate and read.
  const std::pair<std::string, Json> families[] = {{"native_photos_", photos},
                                                   {"native_camera_", camera}};
  for (const auto& [prefix, refusal] : families) {
    for (const char* verb : {"capabilities", "begin", "activate", "status", "read", "cancel"}) {
      SCOPED_TRACE(prefix + verb);
      // From "second", every verb, capabilities included, must answer invalidRequest in the
      // family's own words, not an ACL text.
      auto a = call(*app, prefix + verb, body, "second");
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, refusal);
    }
  }
  for (const char* verb : {"capabilities", "begin", "prepare", "status", "present", "cancel"}) {
    SCOPED_TRACE(verb);
    auto a = call(*app, std::string("native_ios_print_") + verb, body, "second");
    EXPECT_FALSE(a.ok);
    // Print refusals also carry mayHaveSubmitted false.
    EXPECT_EQ(a.value, print);
  }
}

}  // namespace
