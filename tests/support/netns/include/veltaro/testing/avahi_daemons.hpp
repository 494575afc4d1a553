#pragma once
// Private mDNS daemons for discovery tests, each inside a test namespace
// with its own /run: a system bus for the client side (its socket in the
// test's folder), and daemons that browse for the client or publish
// scanner services. Nothing runs in the namespace the process started in.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace veltaro::testing {

class NetNamespace;

// Starts argv in the background with extra environment entries; answers
// its process id, or -1.
pid_t spawn_background(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env = {});
// SIGTERM, then waits for it.
void stop_background(pid_t pid);
// True when the process's network namespace is the one this process
// started in.
bool in_initial_namespace(pid_t pid);

struct PublishedService {
  std::string name;
  std::string type = "_uscan._tcp";
  int port = 80;
  std::string host_name;  // empty: the daemon's own host
};

class PrivateSystemBus {
 public:
  // Listens on <folder>/system_bus_socket; runs inside `ns`.
  PrivateSystemBus(const NetNamespace& ns, const std::string& folder);
  ~PrivateSystemBus();
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// An address record the daemon publishes for a name it does not own.
struct StaticHost {
  std::string address;    // dotted IPv4
  std::string host_name;  // for example "printer.local"
};

class AvahiDaemon {
 public:
  // With a bus address the daemon serves clients on that bus; without one
  // it only publishes. `folder` holds its configuration, service and host
  // files.
  AvahiDaemon(const NetNamespace& ns, const std::string& folder, const std::string& host_name,
              std::optional<std::string> bus_address, const std::vector<PublishedService>& services,
              const std::vector<StaticHost>& hosts = {});
  ~AvahiDaemon();
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Why the daemons cannot run here, or nullopt.
std::optional<std::string> avahi_unavailable_reason();

}  // namespace veltaro::testing
