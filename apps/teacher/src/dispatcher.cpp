#include <variant>

#include "veltaro/runtime/runtime.hpp"
#include "veltaro/teacher/app.hpp"

namespace veltaro::teacher {
namespace {

using SyncBody = void (*)(shell::Invoke);
using AsyncBody = rt::Task<void> (*)(shell::Invoke);

struct Row {
  std::string_view name;
  std::variant<SyncBody, AsyncBody> body;
};

// The app's commands in the order they are compared. Synchronous bodies run
// here on the main thread; asynchronous ones become a task nothing awaits.
const Row kRows[] = {
    {"", SyncBody{nullptr}},  // placeholder until the families are wired in
};

}  // namespace

bool dispatch_invoke(shell::Invoke& invoke) {
  for (const auto& row : kRows) {
    if (row.name.empty() || row.name != invoke.command) continue;
    if (auto* sync = std::get_if<SyncBody>(&row.body)) {
      (*sync)(std::move(invoke));
    } else {
      rt::spawn_detached(std::get<AsyncBody>(row.body)(std::move(invoke)));
    }
    return true;
  }
  return false;
}

bool dispatch_invoke_entry(shell::Invoke& invoke) { return dispatch_invoke(invoke); }

}  // namespace veltaro::teacher
