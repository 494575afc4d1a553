// Photo, camera and print sessions as the page meets them on this desktop:
// the real application in a real web view under Xvfb, with no platform
// bridge. Each family's capability record, its "unsupported" answers and
// what status and cancel say of ids that name nothing.
#include <gtest/gtest.h>

#include "teacher_gui.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

// One GUI session serves every test in the suite: the page is loaded once in SetUpTestSuite and
// deleted in TearDownTestSuite, so all tests talk to the same loaded page.
class BridgedSessionsGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto app = teacher::make_builder().build(teacher::build_app_context(teacher::asset_table()));
    // A failed build stops the suite setup with the builder's error shown; a page that never loads
    // stops it too.
    ASSERT_TRUE(app.has_value()) << app.error();
    session_ = new GuiSession(*app);
    ASSERT_TRUE(session_->wait_loaded());
  }
  static void TearDownTestSuite() {
    delete session_;
    // Reset to null after deletion so that no stale pointer remains for a later setup.
    session_ = nullptr;
  }
  // The page's promise as {ok, value}. `args` is page JavaScript.
  static Json invoke(const std::string& command, const std::string& args = "{}") {
    return invoke_from_page(*session_, command, args);
  }
  // Builds the {ok: false, value} shape that invoke_from_page gives for a rejected promise.
  static Json rejected(Json value) { return Json{{"ok", false}, {"value", std::move(value)}}; }
  static inline GuiSession* session_ = nullptr;
};

TEST_F(BridgedSessionsGui, PhotosAndCameraAnswerTheirRecordsAndAreNotEnabled) {
  struct Family {
    std::string prefix;
    Json capabilities;
    std::string unsupported, invalid;
  };
  // Both families share one record layout and differ in limits: photos allow 20 pages and a batch
  // bigger than one output, camera one page with the batch equal to its output limit; each also
  // has its own unsupported and invalid messages.
  const Family families[] = {
      {"native_photos_",
       {{"version", 1},
        {"platform", "linux"},
        {"implemented", false},
        {"supported", false},
        {"hardwareValidated", false},
        {"maxPages", 20},
        {"maxOutputBytes", 12582912},
        {"maxBatchBytes", 104857600},
        {"ttlMs", 180000}},
       "本设备的原生相册功能尚未启用",
       "照片操作无效或已失效"},
      {"native_camera_",
       {{"version", 1},
        {"platform", "linux"},
        {"implemented", false},
        {"supported", false},
        {"hardwareValidated", false},
        {"maxPages", 1},
        {"maxOutputBytes", 12582912},
        {"maxBatchBytes", 12582912},
        {"ttlMs", 180000}},
       "本设备的原生相机功能尚未启用",
       "相机操作无效或已失效"},
  };
  // Page JavaScript with an upper-case operation id, a lower-case generation and a random ticket;
  // no session has these ids.
  const std::string ids =
      "{ operationId: '3F2B8C1E-4A5D-4E6F-9A0B-1C2D3E4F5A6B', "
      "generation: '0f0e0d0c-0b0a-4908-8706-050403020100', "
      "ticket: crypto.randomUUID() }";
  // For each family: capabilities resolves with the record, begin, activate and read reject as
  // unsupported, status rejects as invalidRequest, and cancel resolves.
  for (const auto& f : families) {
    SCOPED_TRACE(f.prefix);
    EXPECT_EQ(invoke(f.prefix + "capabilities"), (Json{{"ok", true}, {"value", f.capabilities}}));
    const Json unsupported = rejected({{"code", "unsupported"}, {"message", f.unsupported}});
    // begin needs only an operation id to reach the unsupported answer.
    EXPECT_EQ(invoke(f.prefix + "begin", "{ operationId: crypto.randomUUID() }"), unsupported);
    EXPECT_EQ(invoke(f.prefix + "activate", ids), unsupported);
    EXPECT_EQ(invoke(f.prefix + "read", ids), unsupported);
    // Status differs from the other verbs: with ids naming no session it answers invalidRequest
    // with the family's invalid message.
    EXPECT_EQ(invoke(f.prefix + "status", ids),
              rejected({{"code", "invalidRequest"}, {"message", f.invalid}}));
    // The ids come back canonical.
    EXPECT_EQ(invoke(f.prefix + "cancel", ids),
              (Json{{"ok", true},
                    {"value",
                     {{"operationId", "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b"},
                      {"generation", "0f0e0d0c-0b0a-4908-8706-050403020100"},
                      {"cancelled", false}}}}));
  }
}

TEST_F(BridgedSessionsGui, ThePrintSessionAnswersItsRecordAndIsNotEnabled) {
  // The print record adds teacherBetaEnabled true and pdf as its only format, yet is still
  // unimplemented and unsupported.
  EXPECT_EQ(invoke("native_ios_print_capabilities"), (Json{{"ok", true},
                                                           {"value",
                                                            {{"version", 1},
                                                             {"platform", "linux"},
                                                             {"implemented", false},
                                                             {"supported", false},
                                                             {"hardwareValidated", false},
                                                             {"teacherBetaEnabled", true},
                                                             {"formats", {"pdf"}},
                                                             {"maxBytes", 33554432},
                                                             {"maxPages", 1000},
                                                             {"ttlMs", 180000}}}}));
  // Print refusals also carry mayHaveSubmitted false.
  const Json unsupported = rejected({{"code", "unsupported"},
                                     {"message", "当前设备的系统打印尚未启用"},
                                     {"mayHaveSubmitted", false}});
  // contentBase64 is made in the page with btoa from a short PDF header and trailer.
  const std::string ids =
      "{ version: 1, operationId: crypto.randomUUID(), generation: crypto.randomUUID(), "
      "ticket: crypto.randomUUID(), contentBase64: btoa('%PDF-1.4\\n%%EOF') }";
  // Unlike photos and camera, every print verb, status and cancel included, gets the unsupported
  // refusal here.
  for (const char* command :
       {"native_ios_print_begin", "native_ios_print_prepare", "native_ios_print_present",
        "native_ios_print_status", "native_ios_print_cancel"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke(command, ids), unsupported);
  }
  // Ids that name nothing, even malformed ones, meet the disabled session.
  EXPECT_EQ(invoke("native_ios_print_status", "{ version: 1, operationId: 'x', generation: 'y' }"),
            unsupported);
  // Version 2 gets invalidRequest, while the malformed ids with version 1 just above got
  // unsupported, so a bad version is answered differently from a bad id.
  EXPECT_EQ(invoke("native_ios_print_cancel",
                   "{ version: 2, operationId: crypto.randomUUID(), generation: 'y' }"),
            rejected({{"code", "invalidRequest"},
                      {"message", "本次打印操作无效或已失效"},
                      {"mayHaveSubmitted", false}}));
}

}  // namespace
