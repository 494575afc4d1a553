#pragma once
// One call of the page: its command, arguments, calling window, the page it
// came from (for channel messages) and the resolver its one answer goes to.
#include <string.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltaro/runtime/task_scope.hpp"
#include "veltaro/support/json.hpp"

namespace veltaro::shell {

using Json = support::Json;
class StateStore;
struct AppContext;

// The window whose web view made the call.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Any thread, at once: the answer is what the window last reported; no
  // query waits for the main thread. An error text when the window is gone.
  [[nodiscard]] virtual std::expected<bool, std::string> is_visible() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_focused() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_minimized() const = 0;
  // The address the window's web view shows; answered like the queries
  // above. An error text when there is none (the window went).
  [[nodiscard]] virtual std::expected<std::string, std::string> current_url() const {
    return std::unexpected(std::string("the window does not report its address"));
  }
  // The toolkit window (a GtkWindow*) for parenting panels; null in fakes.
  virtual void* native_handle() const { return nullptr; }
};

// Visible, focused and not minimised; a failed query counts against.
bool is_in_foreground(const Window& window);

// One answer to the page: a JSON value for success or error, or raw bytes,
// or a success already written as JSON text.
struct Answer {
  bool ok = true;
  Json value;
  std::optional<std::vector<std::uint8_t>> bytes;
  // Handed to the page as it stands: a large answer is then neither written
  // out again on the main thread nor copied.
  std::optional<std::string> json_text = std::nullopt;
};

// Takes exactly one answer, from any thread; later answers are ignored.
// Dropping a resolver unanswered leaves the page's call unanswered.
class Resolver {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  void resolve(Json value) { deliver(Answer{true, std::move(value), std::nullopt}); }
  void reject(Json value) { deliver(Answer{false, std::move(value), std::nullopt}); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) {
    deliver(Answer{true, nullptr, std::move(bytes)});
  }
  // `text` must be one complete JSON value; the caller wrote it.
  void resolve_json_text(std::string text) {
    deliver(Answer{true, nullptr, std::nullopt, std::move(text)});
  }
  bool answered() const { return done_.load(std::memory_order_acquire); }

 private:
  void deliver(Answer a) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    auto sink = std::move(sink_);
    if (sink) sink(std::move(a));
  }
  std::atomic<bool> done_{false};
  Sink sink_;
};

// The page a call came from; channel messages go back to it.
class PageLink {
 public:
  virtual ~PageLink() = default;
  // Any thread. Messages of one channel arrive in the order sent.
  virtual void send_channel(std::uint32_t channel_id, const Json& message) = 0;
  // The page's running commands and what else it holds (its panels): all
  // dropped when the page goes away. Null where pages never go (fakes).
  virtual std::shared_ptr<rt::TaskScope> tasks() const { return nullptr; }
};

// A page channel handed over as an argument ("onEvent").
class Channel {
 public:
  Channel(std::uint32_t id, std::weak_ptr<PageLink> page) : id_(id), page_(std::move(page)) {}
  std::uint32_t id() const { return id_; }
  // Dropped when the page is gone; false then, so a sender can stop.
  bool send(const Json& message) const {
    auto p = page_.lock();
    if (!p) return false;
    p->send_channel(id_, message);
    return true;
  }

 private:
  std::uint32_t id_;
  std::weak_ptr<PageLink> page_;
};

// A call's body exactly as the page sent it, for a plugin that reads its
// arguments itself (Plugin::reads_raw_args); overwritten with zeros when it
// goes, read or not.
class RawArgs {
 public:
  explicit RawArgs(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  RawArgs(const RawArgs&) = delete;
  RawArgs& operator=(const RawArgs&) = delete;
  ~RawArgs() { explicit_bzero(bytes_.data(), bytes_.size()); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Invoke {
  // The command's name: bare for app commands, without "plugin:<name>|"
  // for plugin commands.
  std::string command;
  Json args = Json::object();
  std::shared_ptr<Window> window;  // null when the web view is not a window's
  std::shared_ptr<PageLink> page;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<StateStore> state;
  // The application's compiled-in context (bundle identifier and the rest).
  std::shared_ptr<const AppContext> context;
  // Scope values of the capability entries that admitted a plugin call.
  std::vector<Json> scopes;
  // For a plugin that reads its arguments itself: the body, unparsed (`args`
  // then stays an empty object).
  std::shared_ptr<const RawArgs> raw_args;
};

// Starts an asynchronous command body on the runtime, as one of its page's
// running commands: when the page goes away the command is dropped, so its
// family's rule for a dropped command runs.
template <class Body>
void spawn_command(Invoke&& invoke, Body&& body) {
  std::shared_ptr<rt::TaskScope> scope = invoke.page ? invoke.page->tasks() : nullptr;
  auto task = body(std::move(invoke));
  if (scope) {
    scope->spawn(std::move(task));
  } else {
    rt::spawn_detached(std::move(task));
  }
}

// Handles an invoke: true when it answered or took the invoke (moving its
// resolver into a task); false to let the shell answer "not found".
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace veltaro::shell
