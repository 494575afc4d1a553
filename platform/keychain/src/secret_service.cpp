#include "veltaro/keychain/secret_service.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

// A SecretService whose prompts are never run.
//
// libsecret runs every prompt the service hands back (an item delete, an item
// create into a locked collection) through the class's prompt methods. These
// replacements dismiss the prompt on the service side and fail the operation,
// so no prompter is ever started from this process.
extern "C" {
typedef struct {
  SecretService parent;
} VeltaroNoPromptService;
typedef struct {
  SecretServiceClass parent_class;
} VeltaroNoPromptServiceClass;
GType veltaro_no_prompt_service_get_type(void);
}

G_DEFINE_TYPE(VeltaroNoPromptService, veltaro_no_prompt_service, SECRET_TYPE_SERVICE)

namespace {

GQuark no_prompt_quark() { return g_quark_from_static_string("veltaro-keychain-prompt-refused"); }
constexpr gint kPromptRefused = 1;

void dismiss_prompt(SecretPrompt* prompt) {
  // Best effort: the prompt was never shown; dismissing only lets the
  // service drop the pending operation early.
  GVariant* r = g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*,
                             const GVariantType*, GError** error) {
  dismiss_prompt(prompt);
  g_set_error_literal(error, no_prompt_quark(), kPromptRefused, "prompt refused");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*,
                         GCancellable*, GAsyncReadyCallback callback, gpointer user_data) {
  dismiss_prompt(prompt);
  g_task_report_new_error(self, callback, user_data,
                          reinterpret_cast<gpointer>(&refuse_prompt_async), no_prompt_quark(),
                          kPromptRefused, "prompt refused");
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

static void veltaro_no_prompt_service_init(VeltaroNoPromptService*) {}

// SecretService's own constructor points every instance at the process's
// shared session-bus connection. Ours talks over the connection it is given
// instead (see Session), so it puts the bus type back to "none" after the
// parent has run; the proxy then uses its "g-connection".
static GObject* veltaro_no_prompt_service_constructor(GType type, guint n,
                                                      GObjectConstructParam* params) {
  GObject* object =
      G_OBJECT_CLASS(veltaro_no_prompt_service_parent_class)->constructor(type, n, params);
  g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
  return object;
}

static void veltaro_no_prompt_service_class_init(VeltaroNoPromptServiceClass* klass) {
  G_OBJECT_CLASS(klass)->constructor = veltaro_no_prompt_service_constructor;
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = refuse_prompt_sync;
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refuse_prompt_finish;
}

namespace veltaro::keychain {
namespace {

constexpr const char* kContentType = "text/plain";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashUnref {
  void operator()(GHashTable* h) const {
    if (h) g_hash_table_unref(h);
  }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    static const std::string name(kSchemaName);
    static const std::string service(kServiceAttribute);
    static const std::string account(kAccountAttribute);
    SecretSchema v{};
    v.name = name.c_str();
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {service.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {account.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

HashPtr attributes_of(const ItemQuery& q) {
  // The table borrows the query's strings; it never outlives the call.
  HashPtr h(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(h.get(), const_cast<char*>(schema()->attributes[0].name),
                      const_cast<char*>(q.service.c_str()));
  g_hash_table_insert(h.get(), const_cast<char*>(schema()->attributes[1].name),
                      const_cast<char*>(q.account.c_str()));
  return h;
}

bool is_absent_service(const GError* e) {
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// The status for a failed call once the bus connection stands.
Status status_of(const GError* e) {
  if (e == nullptr) return errSecInternalComponent;
  if (e->domain == no_prompt_quark()) return errSecInteractionNotAllowed;
  if (e->domain == SECRET_ERROR) {
    switch (e->code) {
      case SECRET_ERROR_IS_LOCKED:
        return errSecInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return errSecItemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS:
        return errSecDuplicateItem;
      default:
        // Includes a secret that could not be decoded from the transfer
        // session: a fault of the exchange, not of the stored data.
        return errSecInternalComponent;
    }
  }
  if (is_absent_service(e)) return errSecNotAvailable;
  if (e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_AUTH_FAILED))
    return errSecAuthFailed;
  return errSecInternalComponent;
}

std::string address_from_environment() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string out = std::string("unix:path=") + escaped;
      g_free(escaped);
      return out;
    }
  }
  return {};
}

// Ends a call that outlives its time limit. At the deadline it cancels the
// call's GCancellable (every libsecret and GIO step takes it) and shuts the
// bus socket down, which also ends the steps that take no cancellable (the
// bus greeting while connecting, replies awaited on the connection's own
// thread): everything still waiting fails at once.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + limit),
        thread_([this] { run(); }) {}
  ~Watchdog() {
    disarm();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The socket to cut at the deadline (at once when the deadline passed).
  void watch_socket(int fd) {
    std::lock_guard g(mutex_);
    if (fired_)
      ::shutdown(fd, SHUT_RDWR);
    else
      fd_ = fd;
  }

  // Stops watching the socket (it is about to be closed); the time limit
  // still holds.
  void unwatch() {
    std::lock_guard g(mutex_);
    fd_ = -1;
  }

  // Stops watching; must happen before the socket is closed, so a number
  // reused by another descriptor is never shut down.
  void disarm() {
    {
      std::lock_guard g(mutex_);
      stopped_ = true;
      fd_ = -1;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool fired() const {
    std::lock_guard g(mutex_);
    return fired_;
  }

 private:
  void run() {
    {
      std::unique_lock g(mutex_);
      if (wake_.wait_until(g, deadline_, [this] { return stopped_; })) return;
      fired_ = true;
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  const std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  bool fired_ = false;
  int fd_ = -1;
  std::thread thread_;
};

// Makes a main context the calling thread's default for a scope: whatever
// the connection and its proxies create or release binds to it.
class ContextScope {
 public:
  // Callbacks queued since the last scope (signals, such as a change of
  // the service's owner) run first, and those queued within it (the release
  // of dropped proxies' subscriptions) at its end, so none piles up.
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
    run_pending();
  }
  ~ContextScope() {
    run_pending();
    g_main_context_pop_thread_default(context_);
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  void run_pending() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  GMainContext* context_;
};

std::string name_owner(SecretService* service) {
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
  std::string out = owner ? owner : "";
  g_free(owner);
  return out;
}

}  // namespace

// The connection to the service that calls share: a bus connection, the
// service on it, and a private main context everything of it is bound to.
// It is opened by the first call that finds none and kept until a call
// gives it up.
class SecretServiceConnection {
 public:
  // Connects within the call's time limit; status() says how it went.
  SecretServiceConnection(std::string address, Watchdog& watchdog)
      : address_(std::move(address)), context_(g_main_context_new()) {
    ContextScope scope(context_);
    // Whatever stops us reaching the bus means there is no keychain.
    GError* err = nullptr;
    GPtr<GIOStream> stream(
        g_dbus_address_get_stream_sync(address_.c_str(), nullptr, watchdog.cancellable(), &err));
    if (!stream) {
      ErrorPtr owned(err);
      status_ = errSecNotAvailable;
      return;
    }
    if (G_IS_SOCKET_CONNECTION(stream.get())) {
      fd_ = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream.get())));
      watchdog.watch_socket(fd_);
    }
    connection_.reset(g_dbus_connection_new_sync(
        stream.get(), nullptr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, watchdog.cancellable(), &err));
    if (!connection_) {
      ErrorPtr owned(err);
      status_ = errSecNotAvailable;
      return;
    }
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    // Registers the service's D-Bus error names before any reply arrives.
    [[maybe_unused]] volatile GQuark secret_errors = SECRET_ERROR;
    service_.reset(static_cast<SecretService*>(
        g_initable_new(veltaro_no_prompt_service_get_type(), watchdog.cancellable(), &err,
                       "g-connection", connection_.get(), "flags", SECRET_SERVICE_NONE, nullptr)));
    if (!service_) {
      ErrorPtr owned(err);
      status_ = status_of(err);
      return;
    }
    owner_ = name_owner(service_.get());
    status_ = errSecSuccess;
  }

  // Must only go once no call's time limit watches the socket any more.
  ~SecretServiceConnection() {
    {
      ContextScope scope(context_);
      service_.reset();
      if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
      connection_.reset();
    }
    g_main_context_unref(context_);
  }
  SecretServiceConnection(const SecretServiceConnection&) = delete;
  SecretServiceConnection& operator=(const SecretServiceConnection&) = delete;

  Status status() const { return status_; }
  GMainContext* context() const { return context_; }
  SecretService* service() const { return service_.get(); }

  // Whether a call to `address` may go over this connection: the same bus,
  // still open, and the service still the process it was (a restarted
  // daemon knows nothing of what libsecret set up with the old one). Asks
  // the bus, within the call's limit: the socket is watched from here on.
  bool reusable_for(const std::string& address, Watchdog& watchdog) {
    if (address != address_ || g_dbus_connection_is_closed(connection_.get())) return false;
    watchdog.watch_socket(fd_);
    return owner_.empty() || current_owner(watchdog.cancellable()) == owner_;
  }
  // After a call: the service that answered it (it may have been started
  // by it).
  void note_owner() {
    if (owner_.empty()) owner_ = name_owner(service_.get());
  }

 private:
  // The unique name that owns the service's name now, as the bus answers;
  // empty when none does or the bus does not answer.
  std::string current_owner(GCancellable* cancellable) {
    ContextScope scope(context_);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(G_DBUS_PROXY(service_.get()))),
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr);
    if (reply == nullptr) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(reply);
    return out;
  }

  std::string address_;
  GMainContext* context_;
  GPtr<GDBusConnection> connection_;
  GPtr<SecretService> service_;
  std::string owner_;
  int fd_ = -1;
  Status status_ = errSecInternalComponent;
};

namespace {

// One operation over the shared connection, within its time limit. What it
// finds (items, the default collection) lives as long as the operation.
class Session {
 public:
  Session(SecretServiceConnection& connection, Watchdog& watchdog)
      : connection_(connection), watchdog_(watchdog), scope_(connection.context()) {}
  ~Session() {
    items_.clear();
    collection_.reset();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GCancellable* cancellable() const { return watchdog_.cancellable(); }

  // A step cut off at the time limit fails as a fault of the exchange; that
  // says nothing about the item: the service did not answer in time, so
  // there is no keychain to talk to. Real answers keep their status.
  Status finish(Status status) const {
    if (status == errSecInternalComponent && watchdog_.fired()) return errSecNotAvailable;
    return status;
  }

  // The collection behind the "default" alias (null when there is none), or
  // the failure status.
  Status default_collection(SecretCollection** out) {
    if (!collection_looked_up_) {
      GError* err = nullptr;
      collection_.reset(secret_collection_for_alias_sync(
          service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), &err));
      if (err != nullptr) {
        ErrorPtr owned(err);
        collection_.reset();
        Status st = status_of(err);
        if (st != errSecItemNotFound) return st;
      }
      collection_looked_up_ = true;
    }
    *out = collection_.get();
    return errSecSuccess;
  }
  SecretService* service() const { return connection_.service(); }

  // Every item with the identity, the one that counts first (newest).
  // errSecItemNotFound when there is none; errSecInteractionNotAllowed when
  // any of them is locked.
  Status find(const ItemQuery& q) {
    items_.clear();
    GError* err = nullptr;
    HashPtr attrs = attributes_of(q);
    GList* found = secret_service_search_sync(service(), schema(), attrs.get(), SECRET_SEARCH_ALL,
                                              cancellable(), &err);
    if (err != nullptr) {
      ErrorPtr owned(err);
      g_list_free_full(found, g_object_unref);
      Status s = status_of(err);
      return s == errSecItemNotFound ? errSecInternalComponent : s;
    }
    for (GList* l = found; l != nullptr; l = l->next)
      items_.emplace_back(static_cast<SecretItem*>(l->data));
    g_list_free(found);
    if (items_.empty()) {
      // A locked collection may keep its items out of a search: with the
      // default collection locked nothing can be said about the item.
      SecretCollection* collection = nullptr;
      if (Status st = default_collection(&collection); st != errSecSuccess) return st;
      if (collection != nullptr && secret_collection_get_locked(collection))
        return errSecInteractionNotAllowed;
      return errSecItemNotFound;
    }
    for (const auto& item : items_)
      if (secret_item_get_locked(item.get())) return errSecInteractionNotAllowed;
    std::sort(
        items_.begin(), items_.end(), [](const GPtr<SecretItem>& a, const GPtr<SecretItem>& b) {
          auto key = [](SecretItem* i) {
            const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(i));
            std::string p = path ? path : "";
            // Paths end in a counter; comparing length first orders them by it.
            return std::tuple(secret_item_get_modified(i), secret_item_get_created(i), p.size(), p);
          };
          return key(a.get()) > key(b.get());
        });
    return errSecSuccess;
  }

  std::vector<GPtr<SecretItem>>& items() { return items_; }

 private:
  SecretServiceConnection& connection_;
  Watchdog& watchdog_;
  ContextScope scope_;
  std::vector<GPtr<SecretItem>> items_;
  GPtr<SecretCollection> collection_;
  bool collection_looked_up_ = false;
};

ValuePtr value_of(std::span<const std::uint8_t> data) {
  // libsecret copies the bytes into its own memory, which it wipes on free.
  return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                   static_cast<gssize>(data.size()), kContentType));
}

Status delete_one(SecretItem* item, GCancellable* cancellable) {
  GError* err = nullptr;
  if (secret_item_delete_sync(item, cancellable, &err)) return errSecSuccess;
  ErrorPtr owned(err);
  return status_of(err);
}

}  // namespace

// Runs one operation over the kept connection, opening one when there is
// none. A call that is cut off at its limit, or that fails in the exchange
// rather than with an answer about the item, gives the connection up: the
// next call starts afresh. The time of a cut-off is taken once the call
// really ends.
template <class Body>
Status SecretServiceKeychain::with_session(Body&& body) {
  std::lock_guard serial(calls_);
  const std::string address = bus_address_.empty() ? address_from_environment() : bus_address_;
  if (address.empty()) {
    connection_.reset();
    return errSecNotAvailable;
  }
  Status status;
  bool fired;
  {
    Watchdog watchdog(call_timeout_);
    if (connection_ && !connection_->reusable_for(address, watchdog)) {
      watchdog.unwatch();  // the socket goes with the connection
      connection_.reset();
    }
    if (!connection_) connection_ = std::make_unique<SecretServiceConnection>(address, watchdog);
    status = connection_->status();
    if (status == errSecSuccess) {
      Session s(*connection_, watchdog);
      status = body(s);
    } else if (status == errSecInternalComponent && watchdog.fired()) {
      status = errSecNotAvailable;
    }
    watchdog.disarm();  // before the socket can be closed
    fired = watchdog.fired();
  }
  if (fired || status == errSecNotAvailable || status == errSecInternalComponent ||
      connection_->status() != errSecSuccess)
    connection_.reset();
  else
    connection_->note_owner();
  if (fired && status == errSecNotAvailable)
    last_cut_off_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_release);
  return status;
}

SecretServiceKeychain::SecretServiceKeychain() = default;
SecretServiceKeychain::SecretServiceKeychain(std::string bus_address,
                                             std::chrono::milliseconds call_timeout)
    : bus_address_(std::move(bus_address)), call_timeout_(call_timeout) {}
SecretServiceKeychain::~SecretServiceKeychain() = default;

std::chrono::steady_clock::time_point SecretServiceKeychain::last_cut_off() const {
  using Clock = std::chrono::steady_clock;
  return Clock::time_point(Clock::duration(last_cut_off_.load(std::memory_order_acquire)));
}

Status SecretServiceKeychain::copy_matching(const ItemQuery& query, SecretBytes& data) {
  data.clear();
  return with_session([&](Session& s) {
    if (Status st = s.find(query); st != errSecSuccess) return s.finish(st);
    SecretItem* item = s.items().front().get();
    GError* err = nullptr;
    if (!secret_item_load_secret_sync(item, s.cancellable(), &err)) {
      ErrorPtr owned(err);
      return s.finish(status_of(err));
    }
    ValuePtr value(secret_item_get_secret(item));
    // A successful load that still yields nothing is a fault of the service:
    // the data was not read, so nothing is claimed about it.
    if (!value) return s.finish(errSecInternalComponent);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    data.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                reinterpret_cast<const std::uint8_t*>(bytes) + length);
    return errSecSuccess;
  });
}

Status SecretServiceKeychain::add(const ItemQuery& query, std::span<const std::uint8_t> data) {
  return with_session([&](Session& s) {
    Status existing = s.find(query);
    if (existing == errSecSuccess) return errSecDuplicateItem;
    if (existing != errSecItemNotFound) return s.finish(existing);

    SecretCollection* collection = nullptr;
    if (Status st = s.default_collection(&collection); st != errSecSuccess) return s.finish(st);
    if (collection == nullptr) return errSecNoDefaultKeychain;
    if (secret_collection_get_locked(collection)) return errSecInteractionNotAllowed;

    ValuePtr value = value_of(data);
    HashPtr attrs = attributes_of(query);
    GError* err = nullptr;
    // Replace: should another program have created the same item since the
    // search above, the service swaps it rather than keeping two.
    GPtr<SecretItem> created(
        secret_item_create_sync(collection, schema(), attrs.get(), query.service.c_str(),
                                value.get(), SECRET_ITEM_CREATE_REPLACE, s.cancellable(), &err));
    if (!created) {
      ErrorPtr owned(err);
      return s.finish(status_of(err));
    }
    return errSecSuccess;
  });
}

Status SecretServiceKeychain::update(const ItemQuery& query, std::span<const std::uint8_t> data) {
  return with_session([&](Session& s) {
    if (Status st = s.find(query); st != errSecSuccess) return s.finish(st);
    ValuePtr value = value_of(data);
    GError* err = nullptr;
    if (!secret_item_set_secret_sync(s.items().front().get(), value.get(), s.cancellable(), &err)) {
      ErrorPtr owned(err);
      return s.finish(status_of(err));
    }
    // The written item is now the one that counts; older twins go. A failure
    // here leaves a twin that is older than the written item, so reads still
    // find what was written.
    for (std::size_t i = 1; i < s.items().size(); ++i)
      (void)delete_one(s.items()[i].get(), s.cancellable());
    return errSecSuccess;
  });
}

Status SecretServiceKeychain::delete_item(const ItemQuery& query) {
  return with_session([&](Session& s) {
    if (Status st = s.find(query); st != errSecSuccess) return s.finish(st);
    bool deleted_any = false;
    for (auto& item : s.items()) {
      Status st = delete_one(item.get(), s.cancellable());
      if (st == errSecItemNotFound) continue;  // gone meanwhile
      if (st != errSecSuccess) return s.finish(st);
      deleted_any = true;
    }
    return deleted_any ? errSecSuccess : errSecItemNotFound;
  });
}

}  // namespace veltaro::keychain
