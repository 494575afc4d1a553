/*
 * Starts and stops the background processes the discovery tests rely on: a dbus-daemon system bus
 * and avahi-daemon instances, each launched into a test namespace through `ip netns exec`. Each
 * constructor writes its configuration into the given folder and spawns the process with
 * spawn_background; each destructor ends it with stop_background. Only the bus waits for
 * readiness, by polling for its socket file. The avahi constructor reports success as soon as the
 * spawn itself succeeds. in_initial_namespace compares namespace inode numbers with the one read
 * at static initialisation.
 */
#include "veltaro/testing/avahi_daemons.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "veltaro/testing/netns.hpp"

extern char** environ;

namespace veltaro::testing {
namespace {

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Wraps s in single quotes for sh and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so ab'c becomes 'ab'\''c'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The inode number of a namespace link identifies the namespace. The function returns 0 when stat
// fails, for example when the process no longer exists.
ino_t net_inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The namespace the process started in, noted before any test moves a thread.
const ino_t kInitialNet = net_inode("/proc/self/ns/net");

}  // namespace

// The child gets the inherited environment with extra_env appended after it, has stdout and stderr
// sent to /dev/null, and inherits stdin. argv[0] is looked up in PATH. The returned id is that of
// the process started, which is `ip` for both callers in this file.
pid_t spawn_background(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Ids <= 0 are ignored, so the -1 from a failed spawn is harmless. waitpid blocks until the
// process ends and reaps it, so no zombie is left.
void stop_background(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool in_initial_namespace(pid_t pid) {
  return net_inode("/proc/" + std::to_string(pid) + "/ns/net") == kInitialNet;
}

// The namespace checks come first, since they need root and create a probe namespace. After that,
// each tool is checked for execute permission at its fixed path.
std::optional<std::string> avahi_unavailable_reason() {
  if (auto why = netns_unavailable_reason()) return why;
  for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/unshare"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

PrivateSystemBus::PrivateSystemBus(const NetNamespace& ns, const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string socket = folder + "/system_bus_socket";
  address_ = "unix:path=" + socket;
  // The policy lets any user own any name and send or receive anything. EXTERNAL auth relies on
  // the peer's credentials. Together these let avahi-daemon and the test client share the bus
  // without any system policy.
  write_file(folder + "/bus.conf",
             "<busconfig>\n"
             "  <type>system</type>\n"
             "  <listen>" +
                 address_ +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  pid_ = spawn_background({"ip", "netns", "exec", ns.name(), "dbus-daemon",
                           "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"});
  // Ready once its socket exists.
  for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(socket); ++i) ::usleep(10000);
  // The wait allows up to 500 polls of 10 ms, about 5 s. If the socket is still missing after
  // that, the process is stopped and pid_ becomes -1, so ok() answers false.
  if (!std::filesystem::exists(socket)) {
    stop_background(pid_);
    pid_ = -1;
  }
}

PrivateSystemBus::~PrivateSystemBus() { stop_background(pid_); }

AvahiDaemon::AvahiDaemon(const NetNamespace& ns, const std::string& folder,
                         const std::string& host_name, std::optional<std::string> bus_address,
                         const std::vector<PublishedService>& services,
                         const std::vector<StaticHost>& hosts) {
  std::filesystem::create_directories(folder + "/services");
  // With a bus, the daemon serves D-Bus clients and does not publish its own addresses. Without
  // one, it only publishes, addresses included. allow-interfaces confines it to the veth end, and
  // the raised ratelimit-burst loosens rate limiting for bursts of test traffic.
  write_file(folder + "/avahi-daemon.conf",
             "[server]\n"
             "host-name=" +
                 host_name +
                 "\n"
                 "domain-name=local\n"
                 "use-ipv4=yes\n"
                 "use-ipv6=no\n"
                 "allow-interfaces=" +
                 std::string(LanTestbed::kInterface) +
                 "\n"
                 "enable-dbus=" +
                 (bus_address ? "yes" : "no") +
                 "\n"
                 "ratelimit-burst=1000\n"
                 "[wide-area]\n"
                 "enable-wide-area=no\n"
                 "[publish]\n"
                 "publish-addresses=" +
                 (bus_address ? "no" : "yes") +
                 "\n"
                 "publish-hinfo=no\n"
                 "publish-workstation=no\n"
                 "publish-aaaa-on-ipv4=no\n");
  int n = 0;
  // Each service gets its own file (s0.service, s1.service, ...) carrying the TXT record rs=eSCL.
  // The <host-name> element is written only when a host is set.
  for (const auto& s : services) {
    std::string host = s.host_name.empty() ? "" : "<host-name>" + s.host_name + "</host-name>";
    write_file(folder + "/services/s" + std::to_string(n++) + ".service",
               "<?xml version=\"1.0\" standalone='no'?>\n"
               "<service-group><name>" +
                   s.name +
                   "</name>\n"
                   "<service><type>" +
                   s.type + "</type><port>" + std::to_string(s.port) + "</port>" + host +
                   "<txt-record>rs=eSCL</txt-record></service>\n"
                   "</service-group>\n");
  }
  std::string host_lines;
  for (const auto& h : hosts) host_lines += h.address + " " + h.host_name + "\n";
  write_file(folder + "/hosts", host_lines);
  // A private /run (pid file, control socket) and our own service and host
  // files, in a mount namespace of its own.
  std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && mount --bind " +
                       quote(folder + "/services") + " /etc/avahi/services && mount --bind " +
                       quote(folder + "/hosts") + " /etc/avahi/hosts && exec avahi-daemon -f " +
                       quote(folder + "/avahi-daemon.conf") +
                       " --no-drop-root --no-chroot --no-rlimits --no-proc-title";
  // The bus address reaches avahi-daemon only through DBUS_SYSTEM_BUS_ADDRESS, which is appended
  // to the inherited environment.
  std::vector<std::string> env;
  if (bus_address) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + *bus_address);
  // unshare --mount with private propagation gives the shell its own mount table. The tmpfs over
  // /run and the bind mounts over /etc/avahi therefore stay out of the host's view. exec then
  // replaces the shell with avahi-daemon.
  pid_ = spawn_background({"ip", "netns", "exec", ns.name(), "unshare", "--mount", "--propagation",
                           "private", "sh", "-c", script},
                          env);
}

AvahiDaemon::~AvahiDaemon() { stop_background(pid_); }

}  // namespace veltaro::testing
