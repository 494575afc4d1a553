#include "veltaro/shell_gtk/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "veltaro/runtime/main_thread.hpp"

namespace veltaro::shell::gtk {
namespace {

// "*.[pP][dD][fF]": the chooser's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      out += c;
    } else {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    }
  }
  return out;
}

GtkFileFilter* make_filter(const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  std::string name = filter.name;
  for (const auto& ext : filter.extensions) {
    gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
    if (filter.name.empty()) name += (name.empty() ? "*." : ", *.") + ext;
  }
  gtk_file_filter_set_name(f, name.c_str());
  return f;
}

GtkWindow* parent_of(const std::shared_ptr<Window>& w) {
  return w ? static_cast<GtkWindow*>(w->native_handle()) : nullptr;
}

// Completions never run on the main thread (the caller's code may block),
// and they have a thread of their own: a file command waits for its panel's
// answer with its operation claimed, so no other family's work, however
// stuck, may stand in the answer's way. Never destroyed: a panel may answer
// while the process exits.
asio::thread_pool& panel_answers() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

template <class F>
void complete_elsewhere(F f) {
  asio::post(panel_answers(), std::move(f));
}

// One open panel; main thread only. `panel` is null once it has answered or
// was closed.
template <class Done>
struct PanelBox {
  Done done;
  GtkFileChooserNative* panel = nullptr;
  gulong handler = 0;
};

// The scope of the page a panel is for: nullopt when that page is gone (the
// panel must not open), null when the request names no page.
template <class Request>
std::optional<std::shared_ptr<rt::TaskScope>> page_scope(const Request& request) {
  const std::weak_ptr<PageLink> none;
  if (!request.page.owner_before(none) && !none.owner_before(request.page)) return nullptr;
  auto page = request.page.lock();
  if (!page) return std::nullopt;
  auto scope = page->tasks();
  if (scope && scope->ended()) return std::nullopt;
  return scope;
}

// A file the save panel recorded as recently used exists only once it is
// written, which is not the panel's business: the record goes again. The
// panel records the file only after it has looked it up, which may end
// after its answer: the record is removed now and whenever it appears in
// the list for a while after.
constexpr guint kRecentWatchMs = 10000;

struct RecentWatch {
  std::string uri;
  gulong changed = 0;
};

void forget_recent_uri(GtkRecentManager* recent, const std::string& uri) {
  if (gtk_recent_manager_has_item(recent, uri.c_str()))
    gtk_recent_manager_remove_item(recent, uri.c_str(), nullptr);
}

void forget_recent(GtkFileChooser* chooser) {
  if (gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_SAVE) return;
  char* uri = gtk_file_chooser_get_uri(chooser);
  if (!uri) return;
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  auto* watch = new RecentWatch{uri};
  g_free(uri);
  forget_recent_uri(recent, watch->uri);
  watch->changed =
      g_signal_connect(recent, "changed", G_CALLBACK(+[](GtkRecentManager* manager, gpointer data) {
                         forget_recent_uri(manager, static_cast<RecentWatch*>(data)->uri);
                       }),
                       watch);
  g_timeout_add(
      kRecentWatchMs,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<RecentWatch*>(data);
        g_signal_handler_disconnect(gtk_recent_manager_get_default(), w->changed);
        delete w;
        return G_SOURCE_REMOVE;
      },
      watch);
}

// Shows the panel; its answer, read by Collect, goes to the completion.
// When the page it is for goes away, the panel closes and its completion is
// destroyed uncalled: nothing the user might still choose there is used.
template <class Collect, class Done>
void run_panel(GtkFileChooserNative* panel, Done done,
               const std::shared_ptr<rt::TaskScope>& scope) {
  auto box = std::make_shared<PanelBox<Done>>(PanelBox<Done>{std::move(done), panel, 0});
  box->handler = g_signal_connect_data(
      panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto box = *static_cast<std::shared_ptr<PanelBox<Done>>*>(data);
        if (!box->panel) return;
        box->panel = nullptr;
        auto result = Collect{}(GTK_FILE_CHOOSER(dialog), response);
        forget_recent(GTK_FILE_CHOOSER(dialog));
        auto done = std::move(box->done);
        g_object_unref(dialog);
        // No local path for an accepted answer: the panel gave no usable
        // answer, so the completion is dropped uncalled.
        if (!result) return complete_elsewhere([done = std::move(done)] {});
        complete_elsewhere(
            [done = std::move(done), r = std::move(*result)]() mutable { done(std::move(r)); });
      }),
      new std::shared_ptr<PanelBox<Done>>(box),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PanelBox<Done>>*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
  if (!scope) return;
  scope->on_end([weak = std::weak_ptr<PanelBox<Done>>(box)] {
    auto close = [weak] {
      auto box = weak.lock();
      if (!box || !box->panel) return;
      GtkFileChooserNative* panel = std::exchange(box->panel, nullptr);
      g_signal_handler_disconnect(panel, box->handler);
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(panel));
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(panel));
      g_object_unref(panel);
      complete_elsewhere([done = std::move(box->done)] {});
    };
    if (rt::MainThread::is_current()) {
      close();
    } else {
      rt::MainThread::post(close);
    }
  });
}

// Outer optional: whether there is an answer; inner: dismissed or chosen.
struct CollectSave {
  std::optional<std::optional<std::filesystem::path>> operator()(GtkFileChooser* chooser,
                                                                 gint response) const {
    if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::filesystem::path>{};
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (!file) return std::nullopt;
    GSList one{file, nullptr};
    auto paths = chosen_paths(&one);
    g_object_unref(file);
    // A location without a local path is an answer too: the command refuses
    // it as not a local file.
    return std::optional<std::filesystem::path>(std::move(paths.front()));
  }
};

struct CollectOpen {
  std::optional<std::optional<std::vector<std::filesystem::path>>> operator()(
      GtkFileChooser* chooser, gint response) const {
    if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::vector<std::filesystem::path>>{};
    GSList* files = gtk_file_chooser_get_files(chooser);
    auto paths = chosen_paths(files);
    g_slist_free_full(files, g_object_unref);
    if (paths.empty()) return std::nullopt;
    return std::optional<std::vector<std::filesystem::path>>(std::move(paths));
  }
};

}  // namespace

std::vector<std::filesystem::path> chosen_paths(GSList* files) {
  std::vector<std::filesystem::path> paths;
  for (GSList* l = files; l; l = l->next) {
    char* path = g_file_get_path(static_cast<GFile*>(l->data));
    paths.emplace_back(path ? path : "");
    g_free(path);
  }
  return paths;
}

void GtkFileDialogs::show_save(SaveDialogRequest request, SaveCompletion done) {
  rt::MainThread::post([request = std::move(request), done = std::move(done)]() mutable {
    auto scope = page_scope(request);
    if (!scope) return complete_elsewhere([done = std::move(done)] {});
    GtkFileChooserNative* panel =
        gtk_file_chooser_native_new(request.title.c_str(), parent_of(request.parent),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(panel);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    gtk_file_chooser_add_filter(chooser, make_filter(request.filter));  // the chooser takes it
    run_panel<CollectSave>(panel, std::move(done), *scope);
  });
}

void GtkFileDialogs::show_open(OpenDialogRequest request, OpenCompletion done) {
  rt::MainThread::post([request = std::move(request), done = std::move(done)]() mutable {
    auto scope = page_scope(request);
    if (!scope) return complete_elsewhere([done = std::move(done)] {});
    GtkFileChooserNative* panel =
        gtk_file_chooser_native_new(request.title.c_str(), parent_of(request.parent),
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(panel);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    gtk_file_chooser_add_filter(chooser, make_filter(request.filter));
    run_panel<CollectOpen>(panel, std::move(done), *scope);
  });
}

}  // namespace veltaro::shell::gtk
