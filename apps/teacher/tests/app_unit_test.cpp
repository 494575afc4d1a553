/*
 * Unit checks of the teacher application's setup that need no web view: the resolved permission
 * tables, how the real dispatcher answers commands for each window label, the internal plugins'
 * own refusal texts, the application context's identity, window, icon, content policy and bundle
 * data, the asset table's order, and building the context on a thread of its own. The App helper
 * builds the whole application from the real builder, context and asset table, then drives
 * handle_ipc with a fake window whose label decides which capability applies. The answer arrives
 * through a callback, possibly from another thread, so call blocks on a promise until it is set.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <future>

#include "veltaro/build_config.hpp"
#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/fake_window.hpp"

using namespace veltaro;
using namespace veltaro::teacher;
using shell::Json;

namespace {

// The real registrations and tables.
struct App {
  std::shared_ptr<shell::App> app;
  // The build result is dereferenced directly, so every call below goes through the real
  // registrations, capability tables and asset table.
  App() { app = *make_builder().build(build_app_context(asset_table())); }
  // Answers may come from a task on the runtime.
  shell::Answer call(std::string command, std::string body = "{}", std::string label = "main") {
    // The promise lives in a shared_ptr captured by the callback, so it stays valid even if the
    // answer comes after call has already given up on a timeout.
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    auto future = answer->get_future();
    // The request carries the app's own invoke key and the app origin, as a request from the app
    // page would; the body is the JSON text copied byte for byte.
    shell::IpcRequest r{std::move(command), app->invoke_key(), std::string(shell::kAppOrigin),
                        std::vector<std::uint8_t>(body.begin(), body.end())};
    // The fake window's label selects the capability: the cases below send from "main" or from
    // "second".
    app->handle_ipc(std::move(r), std::make_shared<veltaro::testing::FakeWindow>(label), nullptr,
                    [answer](shell::Answer a) { answer->set_value(std::move(a)); });
    // A 60 second bound keeps a lost answer from hanging the suite; on timeout the test is marked
    // failed and a default-constructed Answer is returned so the caller's comparisons can still
    // run.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return shell::Answer{};
    }
    return future.get();
  }
};

}  // namespace

TEST(Permissions, TheResolvedListHas111CommandsForMainOnly) {
  auto t = permission_tables();
  // The resolved table maps each command key to one or more entries; 111 keys are expected.
  EXPECT_EQ(t.commands.size(), 111u);
  std::size_t doubled = 0;
  for (const auto& [key, entries] : t.commands) {
    for (const auto& e : entries) {
      // Every entry of every key must be limited to the main window and be local only.
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(e.local_only);
    }
    if (entries.size() == 2) ++doubled;
  }
  // Exactly 32 keys carry two entries; all others carry one.
  EXPECT_EQ(doubled, 32u);
  const std::string origin(build::SERVICE_ORIGIN);
  // Scopes are indexed by number: scope 1 allows the service origin's api and uploads paths, scope
  // 6 the whole origin.
  EXPECT_EQ(t.scopes.at(1), (std::vector<Json>{Json{{"url", origin + "/api/*"}},
                                               Json{{"url", origin + "/uploads/*"}}}));
  EXPECT_EQ(t.scopes.at(6), std::vector<Json>{Json({{"url", origin + "/**"}})});
  // The opener's open_url uses scope 6, while the http plugin's fetch_read_body uses scope 4.
  EXPECT_EQ(t.commands.at("plugin:opener|open_url").at(0).scope, 6);
  EXPECT_EQ(t.commands.at("plugin:http|fetch_read_body").at(0).scope, 4);
}

TEST(Permissions, CapabilityOutcomesForThePage) {
  App a;
  struct Case {
    std::string command, label;
    bool ok;
    std::string answer;
  };
  // The expected texts tell apart four refusals: an ACL refusal, a plugin that is not registered,
  // argument checking of a known native command, and an unknown command; command names are matched
  // case-sensitively, so the upper-case native name is not found.
  const Case cases[] = {
      {"plugin:veltaro-push|status", "main", true, ""},
      {"plugin:vault|vault_get", "second", false,
       "Command plugin:vault|vault_get not allowed by ACL"},
      {"plugin:dialog|message", "main", false, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:dialog|confirm", "main", false, "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:fs|read_file", "main", false, "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:http|fetch", "main", false, "plugin http not found"},
      {"plugin:tray|new", "main", false, "plugin tray not found"},
      {"plugin:veltaro-lan-internal|anything", "main", false,
       "Command plugin:veltaro-lan-internal|anything not allowed by ACL"},
      {"plugin:veltaro-fold|", "main", false, "Command plugin:veltaro-fold| not allowed by ACL"},
      {"native_begin_file_operation", "main", false,
       "invalid args `operationId` for command `native_begin_file_operation`: command "
       "native_begin_file_operation "
       "missing required key operationId"},
      {"native_no_such_command", "main", false, "Command native_no_such_command not found"},
      {"NATIVE_FILE_CAPABILITIES", "main", false, "Command NATIVE_FILE_CAPABILITIES not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.label);
    auto got = a.call(c.command, "{}", c.label);
    EXPECT_EQ(got.ok, c.ok);
    if (c.ok) {
      // The one success case, push status, answers the object {status: unsupported}.
      EXPECT_EQ(got.value, (Json{{"status", "unsupported"}}));
    } else {
      // A refusal's value is the message as a plain JSON string, not an object.
      EXPECT_EQ(got.value, Json(c.answer));
    }
  }
}

TEST(Gates, InternalPluginsAnswerTheirOwnTextsBehindTheTables) {
  const std::pair<std::string, std::string> expected[] = {
      {"veltaro-fold", "The fold layout bridge has no commands"},
      {"veltaro-print-internal", "Internal print methods are unavailable to WebView commands"},
      {"veltaro-lan-internal", "Internal LAN methods are unavailable to WebView commands"},
      {"veltaro-photos-internal", "Internal Photos methods are unavailable to WebView commands"},
      {"veltaro-camera-internal", "Internal Camera methods are unavailable to WebView commands"},
      {"veltaro-file-export-internal",
       "Internal export methods are unavailable to WebView commands"},
  };
  auto plugins = internal_plugins();
  // internal_plugins is compared index by index with expected, so both the count and the order are
  // fixed.
  ASSERT_EQ(plugins.size(), 6u);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    EXPECT_EQ(plugins[i].name, expected[i].first);
    // Each handler is called directly, without the ACL in front of it, once with an empty and once
    // with an arbitrary command; both must get the same text.
    for (std::string command : {"", "anything"}) {
      std::optional<shell::Answer> got;
      shell::Invoke inv;
      inv.command = command;
      inv.resolver =
          std::make_shared<shell::Resolver>([&](shell::Answer a) { got = std::move(a); });
      EXPECT_TRUE(plugins[i].handler(inv));
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->ok);
      EXPECT_EQ(got->value, Json(expected[i].second));
    }
  }
}

TEST(Context, IdentityWindowAndPolicy) {
  // A null asset table still yields the full identity, window and policy data checked here.
  auto ctx = build_app_context(nullptr);
  EXPECT_EQ(ctx.product_name, "Veltaro Teacher");
  EXPECT_EQ(ctx.identifier, "com.kestrix.veltaro.teacher");
  EXPECT_EQ(ctx.package.version.major, 2u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 1u);
  EXPECT_EQ(ctx.package.program_name, "veltaro-teacher");
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.windows[0].title, "Veltaro Teacher");
  EXPECT_EQ(ctx.windows[0].min_width, 800);
  // 4096 bytes is one 32 by 32 RGBA picture: 32 × 32 × 4.
  EXPECT_EQ(ctx.default_icon_rgba.size(), 4096u);
  const std::string o(build::SERVICE_ORIGIN);
  // The service origin is added to img-src, media-src and connect-src; connect-src also admits
  // ipc: and the local IPC host.
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data: blob: " +
                o + "; media-src 'self' blob: " + o +
                "; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost " + o +
                "; object-src 'none'; base-uri 'self'; form-action 'self'");
}

// The window icon is the installed 32x32 icon, pixel for pixel: both come from
// the one source picture, not from a second drawing.
TEST(Context, WindowIconIsTheInstalledIconPicture) {
  const auto ctx = build_app_context(nullptr);
  GError* error = nullptr;
  // The path comes from the build; if loading fails, the GError's message is printed with the
  // failed assertion.
  GdkPixbuf* png = gdk_pixbuf_new_from_file(VELTARO_ICON_32_PNG, &error);
  ASSERT_NE(png, nullptr) << (error ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(png), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(png), 32);
  // Four channels means the PNG has alpha, matching the RGBA layout of default_icon_rgba.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  std::vector<std::uint8_t> pixels;
  const guchar* data = gdk_pixbuf_read_pixels(png);
  for (int y = 0; y < 32; ++y) {
    // Rows may be padded, so each row starts at y × rowstride and only its 32 × 4 = 128 pixel
    // bytes are copied, giving 4096 bytes in all.
    const guchar* row = data + y * gdk_pixbuf_get_rowstride(png);
    pixels.insert(pixels.end(), row, row + 32 * 4);
  }
  g_object_unref(png);
  EXPECT_EQ(ctx.default_icon_rgba, pixels);
  // A picture with rounded corners, not a filled square.
  EXPECT_EQ(ctx.default_icon_rgba[3], 0);
  // Byte 3 is the top-left pixel's alpha; (16 × 32 + 16) × 4 + 3 = 2115 is the alpha of the pixel
  // at row 16, column 16.
  EXPECT_EQ(ctx.default_icon_rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Assets, TheEightFrontEndFilesInTheirOrder) {
  auto table = asset_table();
  std::vector<std::string> paths;
  for (const auto& e : table->entries()) paths.emplace_back(e.path);
  // The order of entries() is checked exactly, and it is not sorted by path.
  EXPECT_EQ(paths, (std::vector<std::string>{"/unsupported.html", "/assets/a-YOqFsbdK.css",
                                             "/role-build.json", "/unsupported.css",
                                             "/assets/e-zg1WcvEn.js", "/capability-probe.js",
                                             "/index.html", "/legacy-redirect.js"}));
  EXPECT_EQ(table->global_script_hashes().size(), 3u);
  // Every listed path must also be found through get.
  for (const auto& p : paths) EXPECT_TRUE(table->get(p).has_value()) << p;
}

TEST(Context, BundleSettingsAreCarriedAsData) {
  // Bundle settings come from the context alone; a null asset table is enough.
  const auto b = build_app_context(nullptr).bundle;
  EXPECT_EQ(b.macos_minimum_system_version, "10.13");
  EXPECT_EQ(b.ios_minimum_system_version, "15.0");
  EXPECT_EQ(b.disk_image.window, (shell::BundleSettings::Size{660, 400}));
  EXPECT_EQ(b.disk_image.app_position, (shell::BundleSettings::Point{180, 170}));
  EXPECT_EQ(b.disk_image.applications_folder_position, (shell::BundleSettings::Point{480, 170}));
  EXPECT_EQ(b.rpm.release, "1");
  EXPECT_EQ(b.rpm.epoch, 0u);
}

TEST(Context, FailureOnTheContextThreadEndsWithStatus101) {
  // The threadsafe style re-runs the test binary for the death test's child instead of forking the
  // running process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto ctx = build_context_on_thread(
            [](std::shared_ptr<const shell::AssetTable>) -> shell::AppContext {
              // The builder throws, so build_context_on_thread returns an empty result and the
              // child exits with kContextFailedStatus, expected to be 101; the quoted message must
              // appear on the child's standard error.
              throw std::logic_error("boom");
            },
            nullptr);
        if (!ctx) std::exit(kContextFailedStatus);
        std::exit(0);
      },
      ::testing::ExitedWithCode(101),
      "the generated application context failed during its creation");
}

TEST(Context, BuiltOnAThreadWithTheFullStack) {
  auto ctx = build_context_on_thread(
      [](std::shared_ptr<const shell::AssetTable> a) {
        // The builder runs on the context thread, so it can measure that thread's own stack, which
        // must be at least kContextThreadStack.
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        EXPECT_GE(size, kContextThreadStack);
        return build_app_context(std::move(a));
      },
      nullptr);
  // The builder's context is handed back to the caller intact.
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->identifier, kIdentifier);
}
