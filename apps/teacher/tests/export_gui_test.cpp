// Export and share from the page of the real application, which has no
// platform bridge: what each family reports about itself, that begin says
// "unsupported", and how status and cancel answer for ids naming nothing.
#include <gtest/gtest.h>

#include "teacher_gui.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/gui.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

// The same shared-session pattern as the other GUI suites, with the app from make_teacher_app;
// tests compare dumped JSON text, so key order in the answers is checked too.
class ExportGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new GuiSession(make_teacher_app());
    ASSERT_TRUE(session_->wait_loaded());
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static Json invoke(const std::string& command, const std::string& args = "{}") {
    return invoke_from_page(*session_, command, args);
  }
  static inline GuiSession* session_ = nullptr;
};

const std::string kOp =
    "3F2B8C1E-9D4A-4E6B-8F10-2A3B4C5D6E7F";  // upper case: answered in lower case
// kOp in lower case: the form that cancel echoes back.
const std::string op = "3f2b8c1e-9d4a-4e6b-8f10-2a3b4c5d6e7f";
// Already lower case, so it comes back unchanged.
const std::string kGen = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

TEST_F(ExportGui, ExportReportsItselfAndRefusesToBegin) {
  // Export reports version 2, pdf and csv formats, and is neither implemented nor supported.
  EXPECT_EQ(
      invoke("native_export_capabilities").dump(),
      R"({"ok":true,"value":{"version":2,"platform":"linux","implemented":false,"supported":false,)"
      R"("hardwareValidated":false,"formats":["pdf","csv"],"maxBytes":33554432,"ttlMs":180000}})");
  EXPECT_EQ(
      invoke(
          "native_export_begin",
          R"({version: 2, operationId: crypto.randomUUID(), document: {kind: "pdf", title: "document"}})")
          .dump(),
      R"({"ok":false,"value":{"code":"unsupported","message":"当前设备的受保护文件导出尚未启用","mayHaveExported":false}})");
  // Page JavaScript with the upper-case operation id and the generation; no session has them.
  const std::string ids =
      R"({version: 2, operationId: ")" + kOp + R"(", generation: ")" + kGen + R"("})";
  // Status for ids naming nothing rejects with invalidRequest and mayHaveExported true, while
  // begin said false.
  EXPECT_EQ(
      invoke("native_export_status", ids).dump(),
      R"({"ok":false,"value":{"code":"invalidRequest","message":"导出操作无效或已失效","mayHaveExported":true}})");
  // Cancel resolves with an empty record: null document, ticket and metadata, phase unknown, no
  // time remaining, and the operation id in lower case.
  EXPECT_EQ(
      invoke("native_export_cancel", ids).dump(),
      R"({"ok":true,"value":{"version":2,"operationId":")" + op + R"(","generation":")" + kGen +
          R"(","document":null,"phase":"unknown","ticket":null,"metadata":null,"mayHaveExported":true,"remainingMs":0}})");
  auto bad_version =
      invoke("native_export_begin", R"({version: 256, operationId: "x", document: {}})");
  EXPECT_EQ(bad_version["ok"], false);
  EXPECT_TRUE(bad_version["value"].is_string());
}

TEST_F(ExportGui, ShareReportsItselfAndRefusesToBegin) {
  // Share wraps every argument in request, and every answer, coded refusals included, names its
  // family and version 1.
  EXPECT_EQ(
      invoke("native_share_capabilities").dump(),
      R"({"ok":true,"value":{"version":1,"family":"share","platform":"linux","implemented":false,)"
      R"("supported":false,"hardwareValidated":false,"formats":["pdf","csv"],"maxBytes":33554432,"ttlMs":180000}})");
  EXPECT_EQ(
      invoke("native_share_begin",
             R"({request: {version: 1, family: "share", operationId: crypto.randomUUID(),
                                              document: {kind: "csv", title: "roster"}}})")
          .dump(),
      R"({"ok":false,"value":{"version":1,"family":"share","code":"unsupported","message":"当前设备的系统分享候选尚未启用",)"
      R"("operationId":null,"generation":null,"mayHaveShared":false}})");
  // The same upper-case operation id and generation as for export, wrapped in request with family
  // share.
  const std::string ids = R"({request: {version: 1, family: "share", operationId: ")" + kOp +
                          R"(", generation: ")" + kGen + R"("}})";
  EXPECT_EQ(
      invoke("native_share_status", ids).dump(),
      R"({"ok":false,"value":{"version":1,"family":"share","code":"invalidRequest","message":"本次分享参数无效或会话已失效",)"
      R"("operationId":null,"generation":null,"mayHaveShared":true}})");
  // Cancel mirrors export's empty record, with mayHaveShared in place of mayHaveExported.
  EXPECT_EQ(
      invoke("native_share_cancel", ids).dump(),
      R"({"ok":true,"value":{"version":1,"family":"share","operationId":")" + op +
          R"(","generation":")" + kGen +
          R"(","document":null,"phase":"unknown","ticket":null,"metadata":null,"mayHaveShared":true,"remainingMs":0}})");
  auto wrong_family =
      invoke("native_share_status",
             R"({request: {version: 1, family: "export", operationId: "a", generation: "b"}})");
  EXPECT_EQ(wrong_family["ok"], false);
  EXPECT_TRUE(wrong_family["value"].is_string());
}

}  // namespace
