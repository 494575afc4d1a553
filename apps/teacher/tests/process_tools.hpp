#pragma once
// What the process tests of the real application share: a child process in
// a process group of its own with its output in a log file (and the
// environment it is given), its wait status in words, another program ended
// with its object, a program of the test's own run to its end, the
// processes below a process (a walk of /proc), a file's text, and a bounded
// poll.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "veltaro/testing/web_processes.hpp"

extern char** environ;

namespace veltaro::testing {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One file of /proc/<pid>: "cmdline", "environ", "stat".
inline std::string proc_text(pid_t pid, const char* file) {
  return read_text(std::filesystem::path("/proc") / std::to_string(pid) / file);
}

// This process's environment with `changes` made: a name with a value is
// set to it, a name with none is removed. The names changed come last.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// One child process in its own process group, with exactly the environment
// `env` ("NAME=value" each), its standard output and error in `log`. What
// is left of the group is killed with the object.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::vector<std::string> env,
        std::filesystem::path log, int inherited_fd = -1)
      : log_(std::move(log)) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create " + log_.string());

    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      if (inherited_fd >= 0) fcntl(inherited_fd, F_SETFD, 0);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!status_) {
      kill(pid_, SIGKILL);
      wait_status(std::chrono::seconds(10));
    }
    // The engine's processes the child left behind.
    kill(-pid_, SIGKILL);
  }

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended; nullopt when it still runs
  // after `timeout`.
  std::optional<int> wait_status(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = status;
      } else if (got < 0 || std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }
  bool exited_with(int code, std::chrono::milliseconds timeout) {
    const auto s = wait_status(timeout);
    return s && WIFEXITED(*s) && WEXITSTATUS(*s) == code;
  }

  std::string output() const { return read_text(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exited with status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("killed by signal ") + strsignal(WTERMSIG(*status));
  return "ended oddly";
}

// Another program (an X client, a window manager), found on PATH, in a
// process of its own, ended with the object.
class OtherProgram {
 public:
  explicit OtherProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!g_spawn_async(nullptr, args.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid_, nullptr))
      pid_ = 0;
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  GPid pid_ = 0;
};

inline bool have_tool(const char* name) {
  gchar* path = g_find_program_in_path(name);
  g_free(path);
  return path != nullptr;
}

// A program of the test's own, found on PATH and run to its end; its
// standard output, or nullopt when it could not run or did not succeed.
inline std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, nullptr))
    return std::nullopt;
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

// The non-empty lines of a tool's output; none when it gave none.
inline std::vector<std::string> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// A window manager is running on the display.
inline bool window_manager_running() {
  auto out = run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
  return out && out->find("window id") != std::string::npos;
}

// Polls `probe` until it answers something; bounded generously, the CI
// machine is loaded.
template <class F>
auto poll(F probe, std::chrono::seconds timeout = std::chrono::seconds(60)) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto got = probe()) return got;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace veltaro::testing
