#pragma once
// Network namespaces made and removed by a test, joined by veth pairs with
// private addresses, so LAN traffic never leaves the test's own namespaces.
// Needs root (CAP_SYS_ADMIN) and iproute2.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaro::testing {

// Why namespaces cannot be made here, or nullopt when they can.
std::optional<std::string> netns_unavailable_reason();

// Runs argv (looked up in PATH) and answers its exit status (-1 when it
// could not run); its standard output goes to `out` when given.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr);

class NetNamespace {
 public:
  // Makes a fresh namespace "<prefix>-<pid>-<n>" with its loopback up.
  explicit NetNamespace(const std::string& prefix);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // `ip netns exec <name> argv...`.
  int exec(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // `ip -n <name> args...`.
  int ip(const std::vector<std::string>& args) const;
  // Moves the calling thread into this namespace; false on failure.
  bool enter_this_thread() const;
  // Runs fn on a fresh thread inside the namespace and waits for it.
  void run_inside(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread back to the namespace the process started in.
bool enter_initial_namespace();

// A client and a scanner namespace joined by one veth pair. Each end is
// named "eth0" inside its namespace (the name of a plain wired LAN port).
struct LanTestbed {
  static constexpr const char* kClientAddress = "192.168.77.10";
  static constexpr const char* kScannerAddress = "192.168.77.20";
  static constexpr int kPrefix = 24;
  static constexpr const char* kInterface = "eth0";

  LanTestbed();
  bool ok() const { return ok_; }
  NetNamespace client{"vltc"};
  NetNamespace scanner{"vlts"};

 private:
  bool ok_ = false;
};

}  // namespace veltaro::testing
