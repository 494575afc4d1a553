/*
 * Runs a throwaway D-Bus session bus and gnome-keyring-daemon under a temporary root and drives
 * the Secret Service over that bus. The constructor creates the folders, writes the fake prompter
 * script, its service files and the bus config, spawns dbus-daemon and reads its address, then
 * spawns the keyring daemon with the password on its standard input and polls until the default
 * alias resolves. Each Secret Service call goes through a Conn opened for that method. Teardown
 * resumes and ends the keyring daemon, then the bus, then deletes the root.
 */
#include "veltaro/testing/keyring_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltaro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kInternalIface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
constexpr const char* kMarker = "prompter-started";

// Every name a gnome-keyring or gcr prompt can be started under.
constexpr const char* kPrompterNames[] = {"org.gnome.keyring.SystemPrompter",
                                          "org.gnome.keyring.PrivatePrompter",
                                          "org.gnome.keyring.Prompter"};

// Every fixture error is a std::runtime_error with this prefix, so a test's failure output names
// the fixture.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("keyring fixture: " + what);
}

// Truncates any earlier file and checks the stream after close so that a failed flush also fails.
// The mode is set afterwards, 0600 unless the caller passes another.
void write_file(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) fail("cannot write " + p.string());
  fs::permissions(p, perms);
}

// Waits for the child up to `limit`; kills it past that. Its exit status,
// or -1 when it had to be killed or died by a signal.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child killed by a signal reports -1, the same as one the deadline killed. EINTR is
    // retried; any other waitpid error ends the wait with -1.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Pids of zero or below mean the daemon never started or was already reaped, so there is nothing
// to signal. A child still running after 5 s is killed by wait_child.
void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);  // a frozen daemon would never see the SIGTERM
  ::kill(pid, SIGTERM);
  wait_child(pid, 5000ms);
}

// Owns the GError that a GLib call fills through &e and frees it on scope exit, so a throw from
// fail() right after the call does not leak it.
struct ErrorGuard {
  GError* e = nullptr;
  ~ErrorGuard() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e ? e->message : "unknown error"; }
};

// Element size 1 gives an "ay" built from a copy of the bytes. The result is floating, so an "@ay"
// in g_variant_new takes ownership of it.
GVariant* byte_array(std::span<const std::uint8_t> data) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

// Keys come out in std::map order, so the same attributes always build the same a{ss}.
GVariant* attributes_variant(const KeyringSession::Attributes& attributes) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

// One control connection to the session's bus, with a plain transfer
// session opened on demand.
struct KeyringSession::Conn {
  // MESSAGE_BUS_CONNECTION makes GLib send Hello, so the connection gets a unique name;
  // connection_serial reads that name. Exit-on-close stays off, so a bus that goes away never ends
  // the test process.
  explicit Conn(const std::string& address) {
    ErrorGuard err;
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e);
    if (!c) fail("cannot connect to the private bus: " + err.text());
    g_dbus_connection_set_exit_on_close(c, FALSE);
  }
  // Closes the connection before dropping the reference, so the bus sees the disconnect right
  // away.
  ~Conn() {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }

  // Calls a method of the Secret Service; null with `err` set on failure.
  GVariant* try_call(const char* path, const char* iface, const char* method, GVariant* args,
                     const char* reply, GError** err,
                     GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START) {
    // Always addressed to the Secret Service name, with a 10 s timeout. NO_AUTO_START is the
    // default, so no call ever makes the bus activate a service. When `reply` is given, GLib fails
    // the call on a reply of another type.
    return g_dbus_connection_call_sync(c, kSecrets, path, iface, method, args,
                                       reply ? G_VARIANT_TYPE(reply) : nullptr, flags, 10000,
                                       nullptr, err);
  }
  // Like try_call but throws, naming the method, so callers can assume a reply.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply) {
    ErrorGuard err;
    GVariant* r = try_call(path, iface, method, args, reply, &err.e);
    if (!r) fail(std::string(method) + " failed: " + err.text());
    return r;
  }

  // Opens a "plain" session (empty parameters, secrets sent unencrypted) on first use and caches
  // its path for this Conn. Sessions belong to the connection that opened them, so a secret built
  // here works only in calls on this same Conn.
  const std::string& session() {
    if (!plain_session.empty()) return plain_session;
    GVariant* r = call(kServicePath, kServiceIface, "OpenSession",
                       g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GVariant* out = nullptr;
    const char* path = nullptr;
    g_variant_get(r, "(v&o)", &out, &path);
    plain_session = path;
    g_variant_unref(out);
    g_variant_unref(r);
    return plain_session;
  }

  // Builds the (oayays) secret struct: this Conn's session, empty parameters, the value, and the
  // content type text/plain.
  GVariant* secret(std::span<const std::uint8_t> value) {
    return g_variant_new("(o@ay@ays)", session().c_str(), byte_array({}), byte_array(value),
                         "text/plain");
  }

  GDBusConnection* c = nullptr;
  std::string plain_session;
};

KeyringSession::KeyringSession(KeyringOptions options) {
  // The socket path under this folder has to fit in a Unix socket address, which a long temporary
  // path could exceed.
  char tmpl[] = "/tmp/vkr-XXXXXX";  // short: the bus socket lives here
  if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
  root_ = tmpl;
  // A part that fails to start must not leave daemons or files behind. stop_child skips pids still
  // at -1, so cleanup works wherever the start stopped.
  try {
    for (const char* d :
         {"home", "home/.local/share", "home/.config", "home/.cache", "run", "services"})
      fs::create_directories(root_ / d);
    // XDG_RUNTIME_DIR has to be readable and writable by its owner only.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    start_bus(options.secret_service);
    // Without the Secret Service only the bus runs, so calls to the service name get no owner and
    // nothing is activated.
    if (options.secret_service) {
      start_keyring();
      wait_for_keyring();
    }
  } catch (...) {
    stop_child(keyring_pid_);
    stop_child(bus_pid_);
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }
}

// The keyring daemon is ended before the bus it is connected to. stop_child resumes each one
// first, so a test that left a daemon frozen still tears down.
KeyringSession::~KeyringSession() {
  stop_child(keyring_pid_);
  stop_child(bus_pid_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// PATH comes from the caller, or a fixed default when unset. The bus address is added only once
// start_bus has set it, so the dbus-daemon spawned there gets no session address.
std::vector<std::string> KeyringSession::environment() const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{
      std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
      "HOME=" + (root_ / "home").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
      "XDG_DATA_HOME=" + (root_ / "home/.local/share").string(),
      "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
      "XDG_CACHE_HOME=" + (root_ / "home/.cache").string(),
      "LANG=C",
  };
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  return env;
}

// PATH and LANG are skipped so this process keeps its own. Every other variable overwrites the
// existing value.
void KeyringSession::export_to_process() const {
  for (const auto& kv : environment()) {
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    if (key == "PATH" || key == "LANG") continue;
    ::setenv(key.c_str(), kv.c_str() + eq + 1, 1);
  }
}

// Builds the argv and envp pointer arrays before fork, so the child only has to redirect and exec.
// A negative fd stands for /dev/null. A child whose exec fails exits with 127, which wait_child
// reports as that exit status.
pid_t KeyringSession::spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
                            int stderr_fd) const {
  std::vector<std::string> env = environment();
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  // Close-on-exec, so this descriptor reaches the child only through the dup2 calls.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // The daemons die with the test process, even when it crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A group of their own: when the group that launched the test loses its
    // last parent outside, the kernel sends SIGHUP and SIGCONT to every
    // stopped member, which would resume (or end) a daemon a test froze.
    ::setpgid(0, 0);
    ::dup2(stdin_fd >= 0 ? stdin_fd : devnull, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    ::dup2(stderr_fd >= 0 ? stderr_fd : devnull, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  return pid;
}

void KeyringSession::start_bus(bool with_secret_service) {
  // The fake prompters: whoever starts one leaves a line in the marker.
  const fs::path script = root_ / "fake-prompter";
  // The script appends its first argument, the service name, to the marker. It exits 1, so the
  // activation fails and nothing is ever shown.
  write_file(script, "#!/bin/sh\necho \"$1\" >> '" + (root_ / kMarker).string() + "'\nexit 1\n",
             fs::perms::owner_all);
  // One service file per prompter name in our own service folder, each passing its name to the
  // script.
  for (const char* name : kPrompterNames)
    write_file(root_ / "services" / (std::string(name) + ".service"),
               std::string("[D-BUS Service]\nName=") + name + "\nExec=" + script.string() + " " +
                   name + "\n");
  (void)with_secret_service;  // the Secret Service is started by hand, never activated

  // The bus listens on a socket in the root, accepts only EXTERNAL authentication, activates only
  // from our services folder, and allows any send, eavesdrop or name ownership.
  write_file(root_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" +
                 root_.string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <servicedir>" +
                 (root_ / "services").string() +
                 "</servicedir>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");

  // stdout carries the address line; stderr goes to bus.log.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
  int log = ::open((root_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // --nofork keeps the daemon at this pid, so it can be frozen and stopped. --print-address writes
  // the address followed by a newline.
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork",
                    "--print-address"},
                   -1, out[1], log);
  ::close(out[1]);
  ::close(log);

  // The parent closed its copy of the write end, so a daemon that dies gives EOF here rather than
  // a hang. Reading stops at the first newline or after 10 s.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Waits at most the time left. A timeout or poll error ends the loop and leads to the
    // no-address failure below.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Only the first line is the address; any more output is ignored.
  auto nl = line.find('\n');
  if (nl == std::string::npos) fail("dbus-daemon printed no address");
  bus_address_ = line.substr(0, nl);
}

void KeyringSession::start_keyring() {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe failed");
  int log = ::open((root_ / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // --unlock unlocks, or creates, the login collection with the password; --components=secrets
  // starts only the Secret Service.
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       in[0], log, log);
  ::close(in[0]);
  ::close(log);
  // --unlock reads the login password from standard input up to its end.
  std::string_view pw = kKeyringTestPassword;
  // Closing the write end afterwards marks the end of the password for the daemon.
  if (::write(in[1], pw.data(), pw.size()) != static_cast<ssize_t>(pw.size()))
    fail("cannot hand over the password");
  ::close(in[1]);
}

// Polls ReadAlias("default") every 20 ms for up to 15 s. Call errors are ignored, because the
// daemon may not own the service name yet and auto-start is off. "/" means no default collection
// exists yet.
void KeyringSession::wait_for_keyring() {
  Conn conn(bus_address_);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    ErrorGuard err;
    GVariant* r = conn.try_call(kServicePath, kServiceIface, "ReadAlias",
                                g_variant_new("(s)", "default"), "(o)", &err.e);
    if (r) {
      const char* path = nullptr;
      g_variant_get(r, "(&o)", &path);
      bool ready = std::string_view(path) != "/";
      g_variant_unref(r);
      if (ready) return;
    }
    int status = 0;
    if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
      // The child is reaped, so the pid is cleared before fail(); cleanup then cannot signal a
      // reused pid.
      keyring_pid_ = -1;
      fail("gnome-keyring-daemon exited; see " + (root_ / "keyring.log").string());
    }
    if (std::chrono::steady_clock::now() >= deadline) fail("the login collection did not appear");
    std::this_thread::sleep_for(20ms);
  }
}

// Opens a Conn of its own and resolves the alias. "/" here throws, for example after
// delete_default_collection.
std::string KeyringSession::default_collection() const {
  Conn conn(bus_address_);
  GVariant* r =
      conn.call(kServicePath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  const char* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  std::string out = path;
  g_variant_unref(r);
  if (out == "/") fail("no default collection");
  return out;
}

// Lock answers with the objects it locked and a prompt path; "/" means no prompt is needed.
void KeyringSession::lock_default_collection() {
  std::string collection = default_collection();
  Conn conn(bus_address_);
  const char* objects[] = {collection.c_str()};
  GVariant* r = conn.call(kServicePath, kServiceIface, "Lock",
                          g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)");
  const char* prompt = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(r, "(@ao&o)", &locked, &prompt);
  bool needs_prompt = std::string_view(prompt) != "/";
  g_variant_unref(locked);
  g_variant_unref(r);
  if (needs_prompt) fail("locking asked for a prompt");
}

// Unlocks through gnome-keyring's own interface with the master password, so no prompt is
// involved. The secret is built on the same Conn that makes the call, because it names that Conn's
// session.
void KeyringSession::unlock_default_collection() {
  std::string collection = default_collection();
  Conn conn(bus_address_);
  std::string_view pw = kKeyringTestPassword;
  GVariant* master = conn.secret({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()});
  GVariant* r = conn.call(kServicePath, kInternalIface, "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", collection.c_str(), master), nullptr);
  g_variant_unref(r);
}

// Delete returns only a prompt path, "/" when none is needed.
void KeyringSession::delete_default_collection() {
  std::string collection = default_collection();
  Conn conn(bus_address_);
  GVariant* r = conn.call(collection.c_str(), kCollectionIface, "Delete", nullptr, "(o)");
  const char* prompt = nullptr;
  g_variant_get(r, "(&o)", &prompt);
  bool needs_prompt = std::string_view(prompt) != "/";
  g_variant_unref(r);
  if (needs_prompt) fail("deleting the collection asked for a prompt");
}

// SearchItems returns unlocked and locked matches separately; both lists are copied before the
// reply is freed.
KeyringSession::Found KeyringSession::search(const Attributes& attributes) const {
  Conn conn(bus_address_);
  GVariant* r = conn.call(kServicePath, kServiceIface, "SearchItems",
                          g_variant_new("(@a{ss})", attributes_variant(attributes)), "(aoao)");
  Found found;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(r, "(aoao)", &unlocked, &locked);
  const char* path = nullptr;
  while (g_variant_iter_next(unlocked, "&o", &path)) found.unlocked.emplace_back(path);
  while (g_variant_iter_next(locked, "&o", &path)) found.locked.emplace_back(path);
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(r);
  return found;
}

// The replace flag is FALSE, so an item with the same attributes is added beside the old one. The
// label is always "fixture item".
std::string KeyringSession::create_item(const Attributes& attributes,
                                        std::span<const std::uint8_t> secret) {
  std::string collection = default_collection();
  Conn conn(bus_address_);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string("fixture item"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        attributes_variant(attributes));
  GVariant* r = conn.call(collection.c_str(), kCollectionIface, "CreateItem",
                          g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&props),
                                        conn.secret(secret), FALSE),
                          "(oo)");
  const char* item = nullptr;
  const char* prompt = nullptr;
  g_variant_get(r, "(&o&o)", &item, &prompt);
  std::string out = item;
  bool needs_prompt = std::string_view(prompt) != "/";
  g_variant_unref(r);
  if (needs_prompt) fail("creating an item asked for a prompt");
  return out;
}

// GetSecret needs a session on this same Conn. An item the service refuses, for example a locked
// one, makes call() throw.
std::vector<std::uint8_t> KeyringSession::read_item(const std::string& item_path) const {
  Conn conn(bus_address_);
  GVariant* r = conn.call(item_path.c_str(), kItemIface, "GetSecret",
                          g_variant_new("(o)", conn.session().c_str()), "((oayays))");
  GVariant* value = nullptr;
  // Only the value bytes of the (oayays) struct are taken; the session, parameters and content
  // type are skipped.
  g_variant_get(r, "((o@ay@ays))", nullptr, nullptr, &value, nullptr);
  gsize n = 0;
  auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
  std::vector<std::uint8_t> out(bytes, bytes + n);
  g_variant_unref(value);
  g_variant_unref(r);
  return out;
}

// Attributes become name/value argument pairs in map order. Output is appended to secret-tool.log,
// so every run stays in it.
int KeyringSession::store_from_other_process(const Attributes& attributes,
                                             std::string_view secret) {
  std::vector<std::string> argv{"secret-tool", "store", "--label=written by another program"};
  for (const auto& [k, v] : attributes) {
    argv.push_back(k);
    argv.push_back(v);
  }
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe failed");
  int log =
      ::open((root_ / "secret-tool.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = spawn(argv, in[0], log, log);
  ::close(in[0]);
  ::close(log);
  // secret-tool reads the secret from a non-terminal standard input to its end.
  bool written =
      ::write(in[1], secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  ::close(in[1]);
  // Waits up to 10 s; a short write of the secret makes the result -1 whatever secret-tool
  // returned.
  int status = wait_child(pid, 10000ms);
  return written ? status : -1;
}

namespace {
// Stops the process and waits until the kernel reports it stopped, so no
// request sent afterwards can still be answered.
void stop_and_wait(pid_t pid, const char* what) {
  // A missing pid or a failed SIGSTOP throws at once.
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) fail(std::string("cannot stop the ") + what);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    // The state letter follows ") " in the stat line; 'T' means stopped. Polled every 1 ms for up
    // to 10 s.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return;
    if (std::chrono::steady_clock::now() >= deadline)
      fail(std::string("the ") + what + " did not stop");
    std::this_thread::sleep_for(1ms);
  }
}
}  // namespace

void KeyringSession::freeze_bus() { stop_and_wait(bus_pid_, "bus"); }
// Resumes without waiting for the process to run again.
void KeyringSession::thaw_bus() {
  if (bus_pid_ <= 0 || ::kill(bus_pid_, SIGCONT) != 0) fail("cannot resume the bus");
}
void KeyringSession::freeze_keyring() { stop_and_wait(keyring_pid_, "keyring"); }
void KeyringSession::thaw_keyring() {
  if (keyring_pid_ <= 0 || ::kill(keyring_pid_, SIGCONT) != 0) fail("cannot resume the keyring");
}

// The pid is cleared once the old daemon has ended. The new one unlocks with the same password
// under the same HOME, so it reopens the same keyrings before the wait for the default alias.
void KeyringSession::restart_keyring() {
  stop_child(keyring_pid_);
  keyring_pid_ = -1;
  start_keyring();
  wait_for_keyring();
}

// Opening this Conn is itself an accepted connection, so each call advances the number it reads.
// Example: ":1.7" gives 7.
std::uint64_t KeyringSession::connection_serial() const {
  Conn conn(bus_address_);
  std::string_view name = g_dbus_connection_get_unique_name(conn.c);
  // ":1.N": the bus numbers the connections it accepts in order.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) fail("unexpected unique name " + std::string(name));
  return std::stoull(std::string(name.substr(dot + 1)));
}

// The marker appears only when a fake prompter script ran.
bool KeyringSession::prompter_started() const { return fs::exists(root_ / kMarker); }

// The default collection must be locked, or Unlock returns "/" and this returns false. Prompt gets
// an empty window id; the wait for the marker lasts up to 10 s.
bool KeyringSession::provoke_prompt() {
  std::string collection = default_collection();
  Conn conn(bus_address_);
  const char* objects[] = {collection.c_str()};
  GVariant* r = conn.call(kServicePath, kServiceIface, "Unlock",
                          g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)");
  GVariant* unlocked = nullptr;
  const char* prompt_path = nullptr;
  g_variant_get(r, "(@ao&o)", &unlocked, &prompt_path);
  std::string prompt = prompt_path;
  g_variant_unref(unlocked);
  g_variant_unref(r);
  if (prompt == "/") return false;  // nothing to unlock, so nothing to prompt for
  GVariant* p =
      conn.call(prompt.c_str(), kPromptIface, "Prompt", g_variant_new("(s)", ""), nullptr);
  g_variant_unref(p);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!prompter_started() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Dismiss errors are dropped, since the prompt may already have ended after the fake prompter
  // failed.
  ErrorGuard ignored;
  if (GVariant* d =
          conn.try_call(prompt.c_str(), kPromptIface, "Dismiss", nullptr, nullptr, &ignored.e))
    g_variant_unref(d);
  return prompter_started();
}

}  // namespace veltaro::testing
