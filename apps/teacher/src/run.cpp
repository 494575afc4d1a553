#include <cstdio>
#include <cstdlib>

#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {

shell::Builder make_builder() {
  shell::Builder builder;

  // Managed brokers, in this order.

  // Plugins, in this order.
  for (auto& p : internal_plugins()) builder.plugin(std::move(p));

  // The application's own setup step does nothing on this platform.
  builder.setup([](shell::AppHandle&) -> std::expected<void, std::string> { return {}; });
  builder.invoke_handler(dispatch_invoke_entry);
  return builder;
}

void run() {
  auto builder = make_builder();
  auto context = build_context_on_thread(build_app_context, asset_table());
  if (!context) std::exit(kContextFailedStatus);
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    std::abort();
  }
  std::exit(0);
}

}  // namespace veltaro::teacher
