// The compiled-in application context (product, identifier, window, content-security
// policy, icons, package, capability tables) and the thread it is built on.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "veltaro/build_config.hpp"
#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {
namespace {

std::string service_origin() { return std::string(build::SERVICE_ORIGIN); }

// Cuts build metadata after the first '+', then a pre-release after the first '-', then reads
// exactly three dot-separated decimal parts. For "1.4.2-rc.1+b7" that gives build "b7", pre "rc.1"
// and 1, 4, 2. Any malformed text throws std::logic_error, which build_context_on_thread turns
// into nullopt.
shell::SemVer parse_version(std::string_view text) {
  shell::SemVer v;
  auto plus = text.find('+');
  // '+' is cut before '-' so a dash inside build metadata stays there: "1.0.0+a-b" gives build
  // "a-b" and no pre-release.
  if (plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    if (piece.empty()) throw std::logic_error("malformed version");
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') throw std::logic_error("malformed version");
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *parts[i] = n;
    if (i < 2 && dot == std::string_view::npos) throw std::logic_error("malformed version");
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  if (!text.empty()) throw std::logic_error("malformed version");
  return v;
}

}  // namespace

// The directives are joined in this order, separated by "; ". The service origin is added only to
// the image, media and connect sources.
std::string content_security_policy() {
  const std::string origin = service_origin();
  const std::string directives[] = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: " + origin,
      "media-src 'self' blob: " + origin,
      "font-src 'self' data:",
      "connect-src 'self' ipc: http://ipc.localhost " + origin,
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Throws std::logic_error on a malformed version or development URL, so it should be called
// through build_context_on_thread, which catches the throw and returns nullopt.
shell::AppContext build_app_context(std::shared_ptr<const shell::AssetTable> assets) {
  shell::AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kVersion;
  ctx.identifier = kIdentifier;
  ctx.windows.push_back(shell::WindowConfig{.label = "main",
                                            .url = "index.html",
                                            .title = std::string(kProductName),
                                            .width = 1080,
                                            .height = 700,
                                            .min_width = 800,
                                            .min_height = 500,
                                            .stopped_message = std::string(kPageStoppedText),
                                            .try_again_label = std::string(kTryAgainText)});
  ctx.csp = content_security_policy();
  // Kept as a constant only: nothing loads the development server.
  if (!std::string_view(kDevUrl).starts_with("http://"))
    throw std::logic_error("malformed development URL");
  ctx.dev_url = kDevUrl;
  ctx.frontend_dist = kFrontendDist;
  ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
  ctx.bundle = shell::BundleSettings{
      .macos_minimum_system_version = "10.13",
      .ios_minimum_system_version = "15.0",
      .disk_image = {.window = {660, 400},
                     .app_position = {180, 170},
                     .applications_folder_position = {480, 170}},
      .rpm = {.release = "1", .epoch = 0},
  };
  // The package version is parsed from kVersion each time this runs, so a malformed build version
  // surfaces here as a throw, not at compile time.
  ctx.package = shell::PackageInfo{std::string(kProductName), parse_version(kVersion),
                                   "veltaro-teacher", "", ""};
  ctx.acl = permission_tables();
  ctx.assets = std::move(assets);
  // The default icon is the 32 x 32 straight RGBA array, 32 * 32 * 4 = 4096 bytes, copied into the
  // context.
  ctx.default_icon_rgba.assign(kWindowIconRgba.begin(), kWindowIconRgba.end());
  return ctx;
}

// Runs `build` on a new thread with a kContextThreadStack (8 MiB) stack and waits for it. The Job
// sits on this function's stack; the join before returning keeps it alive for the thread's whole
// run.
std::optional<shell::AppContext> build_context_on_thread(
    std::function<shell::AppContext(std::shared_ptr<const shell::AssetTable>)> build,
    std::shared_ptr<const shell::AssetTable> assets) {
  struct Job {
    std::function<shell::AppContext(std::shared_ptr<const shell::AssetTable>)> build;
    std::shared_ptr<const shell::AssetTable> assets;
    std::optional<shell::AppContext> result;
  } job{std::move(build), std::move(assets), std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "veltaro-context");
        try {
          j->result = j->build(j->assets);
        } catch (...) {
          j->result.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Failing to start the thread aborts the process. nullopt is kept only for a build that ran and
  // failed.
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    return std::nullopt;
  }
  return std::move(job.result);
}

}  // namespace veltaro::teacher
