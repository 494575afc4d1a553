// The LAN road from the page: the real application, in a real web view,
// working inside a client network namespace; the page types the address of
// a fake eSCL scanner that answers from a second namespace, probes it and
// shows the document with its digest.
#include <gtest/gtest.h>

#include <string>

#include "veltaro/core/system_sha256.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/fake_escl_scanner.hpp"
#include "veltaro/testing/gui.hpp"
#include "veltaro/testing/netns.hpp"

using namespace veltaro;
using namespace veltaro::testing;
using shell::Json;

namespace {

class LanGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = netns_unavailable_reason()) {
      skip_reason_ = new std::string(*why);
      return;
    }
    testbed_ = new LanTestbed();
    ASSERT_TRUE(testbed_->ok());
    scanner_ = new FakeEsclScanner(&testbed_->scanner, LanTestbed::kScannerAddress);
    ASSERT_TRUE(scanner_->ok());
    // The whole application (its runtime, its web view) starts from here.
    ASSERT_TRUE(testbed_->client.enter_this_thread());
    GuiSession::init_process();
    auto builder = teacher::make_builder();
    auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
    ASSERT_TRUE(app.has_value()) << app.error();
    session_ = new GuiSession(*app);
    ASSERT_TRUE(session_->wait_loaded());
  }
  static void TearDownTestSuite() {
    delete session_;
    delete scanner_;
    enter_initial_namespace();
    delete testbed_;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
  }

  static inline std::string* skip_reason_ = nullptr;
  static inline LanTestbed* testbed_ = nullptr;
  static inline FakeEsclScanner* scanner_ = nullptr;
  static inline GuiSession* session_ = nullptr;
};

TEST_F(LanGui, ThePageTypesAnAddressProbesTheScannerAndShowsTheDocument) {
  const std::string address =
      std::string(LanTestbed::kScannerAddress) + ":" + std::to_string(scanner_->port());
  const std::string xml = sample_capabilities_xml();
  const std::string digest =
      core::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));

  Json r = session_->value(R"(
    const until = async (find) => {
      for (let i = 0; i < 400; i++) {
        const found = find();
        if (found) return found;
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
      throw new Error('the page did not get there: ' + document.getElementById('log').textContent);
    };
    document.getElementById('scanner-address').value = ')" +
                               address + R"(';
    document.getElementById('use-address').click();
    const item = await until(() => document.querySelector('#scanners li[data-ticket]'));
    item.querySelector('.probe-button').click();
    const shown = await until(() => item.querySelector('.probe pre'));
    return { item: item.firstChild.textContent, summary: item.querySelector('.probe div').textContent,
             xml: shown.textContent };
  )",
                           30s);
  EXPECT_EQ(r["item"], "手动扫描设备候选 (" + address + ") ");
  EXPECT_EQ(r["xml"], xml);
  EXPECT_EQ(r["summary"], std::to_string(xml.size()) + " 字节 · SHA-256 " + digest);
  ASSERT_FALSE(scanner_->requests().empty());
  EXPECT_EQ(scanner_->requests().back().target, "/eSCL/ScannerCapabilities");
}

}  // namespace
