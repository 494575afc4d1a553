#pragma once
// What the GUI tests of the real application share: the application built
// in-process the way the executable builds it, and one call from its page.
#include <memory>
#include <stdexcept>
#include <string>

#include "veltaro/teacher/app.hpp"
#include "veltaro/testing/gui.hpp"

namespace veltaro::testing {

inline std::shared_ptr<shell::App> make_teacher_app() {
  auto builder = teacher::make_builder();
  auto app = builder.build(teacher::build_app_context(teacher::asset_table()));
  if (!app) throw std::runtime_error(app.error());
  return *app;
}

// The page's promise of one command as {"ok", "value"}; `args` is page
// JavaScript.
inline shell::Json invoke_from_page(GuiSession& page, const std::string& command,
                                    const std::string& args = "{}") {
  auto r = page.run("return await window.__VELTARO_IPC__.invoke(" + shell::Json(command).dump() +
                    ", " + args + ");");
  if (!r) throw std::runtime_error(r.error());
  return shell::Json{{"ok", r->ok}, {"value", r->value}};
}

}  // namespace veltaro::testing
