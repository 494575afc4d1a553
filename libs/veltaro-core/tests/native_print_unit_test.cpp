// Desktop printing without a print service: the capability record, the refusals of selecting and
// committing after the reads and the window check, and the cancel's answers.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>

#include "veltaro/core/native_print.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/testing/fake_window.hpp"

using namespace veltaro;
using namespace veltaro::core::native_print;
using namespace std::chrono_literals;
using shell::Json;

namespace {

using veltaro::testing::FakeWindow;

// The harness for one command invocation: a fresh state store with the print broker managed in it,
// and a promise that the resolver fills with the command's answer. A promise can be set only once,
// so each Call serves exactly one invoke.
struct Call {
  std::shared_ptr<shell::StateStore> state = std::make_shared<shell::StateStore>();
  std::shared_ptr<NativePrintBroker> broker = std::make_shared<NativePrintBroker>();
  std::promise<shell::Answer> answer;

  // Registers the broker with the store so the commands can reach it through the invoke's state.
  Call() { state->manage(broker); }
  // Builds an invoke on a fake window with the given label, which is what the main-window rule
  // checks; the resolver writes straight into this Call's promise.
  shell::Invoke invoke(std::string command, Json args, std::string label = "main") {
    shell::Invoke inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window = std::make_shared<FakeWindow>(std::move(label));
    inv.state = state;
    inv.resolver = std::make_shared<shell::Resolver>(
        [this](shell::Answer a) { answer.set_value(std::move(a)); });
    return inv;
  }
  // Waits up to 60 seconds for the resolver and throws when no answer arrives, instead of hanging
  // the test run.
  shell::Answer result() {
    auto f = answer.get_future();
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer");
    return f.get();
  }
};

// For commands that answer before returning: the body runs on this thread, then the answer is
// collected.
shell::Answer run_sync(void (*body)(shell::Invoke), std::string command, Json args,
                       std::string label = "main") {
  Call c;
  body(c.invoke(std::move(command), std::move(args), std::move(label)));
  return c.result();
}

// For coroutine commands: the task is spawned detached and this thread waits on the promise, so
// the answer may come from a runtime thread.
shell::Answer run_async(rt::Task<void> (*body)(shell::Invoke), std::string command, Json args,
                        std::string label = "main") {
  Call c;
  rt::spawn_detached(body(c.invoke(std::move(command), std::move(args), std::move(label))));
  return c.result();
}

// A lowercase hyphenated UUID whose version digit is 4; the cancel cases respell it.
const std::string kV4 = "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b";

// All four select keys are present, so the only argument failure among the cases comes from
// erasing one of them.
Json select_args() {
  return Json{{"operationId", kV4},
              {"title", "作业"},
              {"contentBase64", "JVBERi0xLjQKJSVFT0YK"},
              {"sha256", "00"}};
}

}  // namespace

TEST(NativePrintTexts, TheNotEnabledMessageNamesThisPlatform) {
  EXPECT_EQ(kErrNotEnabled, "linux 系统打印候选尚未完成原生面板拦截验收，暂未启用");
}

TEST(NativePrint, CapabilitiesSayNotSupportedAndNeedTheMainWindow) {
  auto ok = run_sync(native_print_capabilities, "native_print_capabilities", Json::object());
  ASSERT_TRUE(ok.ok);
  // The answer is compared as a dump, so both the key order and the exact limitation texts are
  // fixed by this expectation.
  EXPECT_EQ(
      ok.value.dump(),
      R"({"platform":"linux","supported":false,"maxPdfBytes":33554432,"maxPages":1000,"limitations":[")" +
          std::string(kErrNotEnabled) +
          R"(","只使用系统打印；系统接受不代表已经出纸，取消本地等待不撤销已提交作业"]})");
  // The same read from a window labelled other than main is refused with the main-window text.
  auto refused =
      run_sync(native_print_capabilities, "native_print_capabilities", Json::object(), "other");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("仅 Veltaro 主窗口可执行打印操作"));
}

TEST(NativePrint, SelectAndCommitAreRefusedAfterTheArgumentsAndTheWindow) {
  auto commit_args = Json{{"operationId", kV4}, {"ticket", "t"}};
  Json missing_title = select_args();
  missing_title.erase("title");
  // The cases pin the order of the checks. An argument error wins even from a non-main window
  // (select without title from popup), a main-window refusal wins over not-enabled, and the label
  // match is case-sensitive, so "Main" is refused.
  struct Case {
    const char* name;
    rt::Task<void> (*body)(shell::Invoke);
    const char* command;
    Json args;
    const char* label;
    std::string want;
  } cases[] = {
      {"select from main", native_select_print_settings, "native_select_print_settings",
       select_args(), "main", std::string(kErrNotEnabled)},
      {"select elsewhere", native_select_print_settings, "native_select_print_settings",
       select_args(), "popup", "仅 Veltaro 主窗口可执行打印操作"},
      {"select without title", native_select_print_settings, "native_select_print_settings",
       missing_title, "popup",
       "invalid args `title` for command `native_select_print_settings`: command "
       "native_select_print_settings "
       "missing required key title"},
      {"commit from main", native_commit_print, "native_commit_print", commit_args, "main",
       std::string(kErrNotEnabled)},
      {"commit elsewhere", native_commit_print, "native_commit_print", commit_args, "Main",
       "仅 Veltaro 主窗口可执行打印操作"},
      {"commit with a numeric ticket", native_commit_print, "native_commit_print",
       Json{{"operationId", kV4}, {"ticket", 5}}, "main",
       "invalid args `ticket` for command `native_commit_print`: invalid type: integer `5`, "
       "expected a string"},
  };
  // Each case runs on its own Call, because a Call's promise answers only once.
  for (const auto& c : cases) {
    auto a = run_async(c.body, c.command, c.args, c.label);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, Json(c.want)) << c.name;
  }
}

TEST(NativePrint, CancelAnswersFromTheIdAlone) {
  // Every spelling of the same version-4 id answers unknown: uppercase, braces, the urn prefix and
  // no hyphens. A version-1 id, an empty text or a non-UUID answers not_found. Each of these calls
  // succeeds rather than erroring.
  struct Case {
    std::string id;
    const char* want;
  } cases[] = {
      {kV4, "unknown"},
      {"3F2B8C1E-4A5D-4E6F-9A0B-1C2D3E4F5A6B", "unknown"},
      {"{" + kV4 + "}", "unknown"},
      {"urn:uuid:" + kV4, "unknown"},
      {"3f2b8c1e4a5d4e6f9a0b1c2d3e4f5a6b", "unknown"},
      {"3f2b8c1e-4a5d-1e6f-9a0b-1c2d3e4f5a6b", "not_found"},  // version 1
      {"", "not_found"},
      {"abc", "not_found"},
  };
  for (const auto& c : cases) {
    auto a = run_sync(native_cancel_print, "native_cancel_print", Json{{"operationId", c.id}});
    EXPECT_TRUE(a.ok) << c.id;
    EXPECT_EQ(a.value, Json(c.want)) << c.id;
  }
}

TEST(NativePrint, CancelRefusesOtherWindowsAndABrokenState) {
  auto other =
      run_sync(native_cancel_print, "native_cancel_print", Json{{"operationId", kV4}}, "main2");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, Json("仅 Veltaro 主窗口可执行打印操作"));

  // This Call is built by hand rather than through run_sync so that the broker can be poisoned
  // before the command runs.
  Call c;
  // Poisons the broker's session lock; the cancel must report this as an error rather than an
  // answer.
  c.broker->sessions().lock()->poison();
  native_cancel_print(c.invoke("native_cancel_print", Json{{"operationId", kV4}}));
  auto broken = c.result();
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value, Json("打印会话状态不可用"));

  // An empty object fails argument reading first, and the error names the missing key.
  auto missing = run_sync(native_cancel_print, "native_cancel_print", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            Json("invalid args `operationId` for command `native_cancel_print`: command "
                 "native_cancel_print missing required key operationId"));
}
