/*
 * Finds the WebKitWebProcess processes started under the test process and kills them, all by
 * reading /proc. descendants_of maps each live pid to its parent from its stat line, then keeps
 * every pid whose chain of parents reaches the given root. web_processes takes that set for the
 * calling process, skipping zombies, and keeps the entries whose cmdline names WebKitWebProcess.
 * kill_web_processes sends SIGKILL to each one and returns how many it found.
 */
#include "veltaro/testing/web_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace veltaro::testing {
namespace {

// Reads the whole file in one go; a file that cannot be opened gives an empty string, which the
// callers treat as no match.
std::string proc_file(const std::filesystem::path& dir, const char* name) {
  std::ifstream in(dir / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root, Zombies zombies) {
  // Each process's parent, from its stat line (the name in parentheses may
  // hold spaces, so the fields are read after the last one).
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only all-digit entries are processes; entries such as "self" or "meminfo" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file(entry.path(), "stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // With Zombies::kSkipped, a process in state Z is left out of the map, so neither it nor
    // anything traced through it counts.
    if (zombies == Zombies::kCounted || state != "Z") parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    // Walks up from the parent until it meets root, pid 1, or a pid with no map entry (treated as
    // 0). Example: root 30, pid 50 with parent 40 whose parent is 30 gives 50. Root itself is
    // never listed.
    for (pid_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (pid_t pid : descendants_of(getpid(), Zombies::kSkipped)) {
    const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
    if (proc_file(dir, "cmdline").find("WebKitWebProcess") != std::string::npos) out.push_back(pid);
  }
  return out;
}

std::size_t kill_web_processes() {
  const auto pids = web_processes();
  for (pid_t p : pids) kill(p, SIGKILL);
  return pids.size();
}

}  // namespace veltaro::testing
