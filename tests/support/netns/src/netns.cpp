/*
 * Creates and deletes named network namespaces with the ip tool, runs commands inside them, and
 * moves threads in and out with setns. Every ip invocation goes through run_command, which spawns
 * the child and waits for it. The starting namespace is held open from static initialisation, so
 * enter_initial_namespace can return a thread to it. LanTestbed links two namespaces with a veth
 * pair.
 */
#include "veltaro/testing/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace veltaro::testing {
namespace {

// This per-process counter makes each NetNamespace name distinct within one run; the pid in the
// name separates concurrent test processes.
std::atomic<int> g_counter{0};

// The namespace the process started in, opened before any test moves a
// thread elsewhere.
int initial_netns_fd() {
  // Opened once, on the first call. setns needs a descriptor, and opening it later from a moved
  // thread would name the wrong namespace.
  static int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  return fd;
}
// Forces that first call during static initialisation, before any test thread changes namespace.
[[maybe_unused]] const int kInitialFd = initial_netns_fd();

}  // namespace

int run_command(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A pipe is made only when output is wanted. The child's stdout is duplicated onto its write
  // end, while stderr is inherited.
  if (out != nullptr) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    ::close(pipefd[1]);
    // The parent closes its write end first, so read sees end-of-file once the child exits.
    // Reading before waitpid keeps a child with large output from blocking on a full pipe.
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, std::size_t(n));
    }
    ::close(pipefd[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Returns the exit code on a normal exit, and -1 if the child was killed by a signal or could
  // not be spawned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> netns_unavailable_reason() {
  if (::geteuid() != 0) return std::string("network namespace tests need root");
  std::string version;
  if (run_command({"ip", "-V"}, &version) != 0)
    return std::string("iproute2 (ip) is not installed");
  // Creating a throwaway namespace proves that the kernel and permissions allow it; the probe's
  // destructor deletes it again.
  NetNamespace probe("vltp");
  if (!probe.ok())
    return std::string("cannot create a network namespace here (ip netns add failed)");
  return std::nullopt;
}

NetNamespace::NetNamespace(const std::string& prefix) {
  // Produces a name like "vltc-4242-0". ok_ requires both the add and bringing the loopback up to
  // succeed. The destructor deletes the name even when ok_ is false.
  name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter.fetch_add(1));
  ok_ = run_command({"ip", "netns", "add", name_}) == 0 && ip({"link", "set", "lo", "up"}) == 0;
}

NetNamespace::~NetNamespace() { run_command({"ip", "netns", "del", name_}); }

int NetNamespace::exec(const std::vector<std::string>& argv, std::string* out) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, out);
}

int NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"ip", "-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return run_command(full);
}

bool NetNamespace::enter_this_thread() const {
  // ip netns add leaves a handle to the namespace at /run/netns/<name>. setns moves only the
  // calling thread.
  std::string path = "/run/netns/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

void NetNamespace::run_inside(const std::function<void()>& fn) const {
  // A fresh thread keeps the caller's namespace unchanged. If entering fails, fn is silently not
  // run.
  std::thread t([&] {
    if (enter_this_thread()) fn();
  });
  t.join();
}

bool enter_initial_namespace() {
  int fd = initial_netns_fd();
  return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
}

LanTestbed::LanTestbed() {
  if (!client.ok() || !scanner.ok()) return;
  const std::string cidr_client = std::string(kClientAddress) + "/" + std::to_string(kPrefix);
  const std::string cidr_scanner = std::string(kScannerAddress) + "/" + std::to_string(kPrefix);
  // The veth is made in the client namespace with its peer created directly in the scanner
  // namespace, both ends named eth0. The steps stop at the first failure, which leaves ok_ false.
  ok_ = client.ip({"link", "add", kInterface, "type", "veth", "peer", "name", kInterface, "netns",
                   scanner.name()}) == 0 &&
        client.ip({"addr", "add", cidr_client, "dev", kInterface}) == 0 &&
        scanner.ip({"addr", "add", cidr_scanner, "dev", kInterface}) == 0 &&
        client.ip({"link", "set", kInterface, "up"}) == 0 &&
        scanner.ip({"link", "set", kInterface, "up"}) == 0;
}

}  // namespace veltaro::testing
