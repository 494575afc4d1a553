#pragma once
// A private keyring for tests: its own D-Bus session bus (dbus-daemon with a
// config of ours that activates nothing from the system), its own HOME and
// XDG folders in a temporary folder, and a gnome-keyring-daemon on that bus
// whose "login" collection (the default) is created and unlocked with a test
// password. Everything is torn down when the object goes.
//
// The only activatable prompters on the bus are fakes: starting one writes a
// marker file and nothing else, so prompter_started() proves whether anything
// asked the user.
//
// Needs no session of the caller's: CI runs as root without a bus.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::testing {

struct KeyringOptions {
  // false: the bus has no Secret Service at all (none running, none
  // activatable).
  bool secret_service = true;
};

class KeyringSession {
 public:
  using Attributes = std::map<std::string, std::string>;

  // Throws std::runtime_error when a part cannot be started.
  explicit KeyringSession(KeyringOptions options = {});
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& root() const { return root_; }
  // KEY=VALUE lines for a child that should live in this session.
  std::vector<std::string> environment() const;
  // Points this process's environment at the session (bus, HOME, XDG_*).
  // Call it before other threads read the environment.
  void export_to_process() const;

  // Control calls, over a connection of the fixture's own.
  void lock_default_collection();
  void unlock_default_collection();
  // Deletes the login collection, leaving no default collection.
  void delete_default_collection();

  struct Found {
    std::vector<std::string> unlocked, locked;  // item object paths
    std::size_t total() const { return unlocked.size() + locked.size(); }
  };
  Found search(const Attributes& attributes) const;

  // Creates an item in the default collection directly, without replacing an
  // existing one with the same attributes (so twins can be made).
  std::string create_item(const Attributes& attributes, std::span<const std::uint8_t> secret);
  // The secret of an unlocked item.
  std::vector<std::uint8_t> read_item(const std::string& item_path) const;

  // Stores an item from another process (secret-tool); the exit status.
  int store_from_other_process(const Attributes& attributes, std::string_view secret);

  // Stops (SIGSTOP) or resumes (SIGCONT) the bus daemon or the keyring
  // daemon, as a hung service looks to its clients: connections are still
  // accepted by the kernel, nothing answers. Teardown resumes them.
  void freeze_bus();
  void thaw_bus();
  void freeze_keyring();
  void thaw_keyring();
  // Ends the keyring daemon and starts a new one on the same keyrings (a
  // new owner of the service's bus name).
  void restart_keyring();

  // The number the bus gave a connection of the fixture's own, opened for
  // this: the bus numbers connections in the order it accepts them, so two
  // readings differ by one more than the connections accepted in between.
  std::uint64_t connection_serial() const;

  // Whether any prompter was started on this bus so far.
  bool prompter_started() const;
  // Positive control for the fake prompters: asks the service to unlock the
  // default collection and runs the prompt it hands back, then waits
  // (bounded) for the marker. True when the marker appeared.
  bool provoke_prompt();

 private:
  struct Conn;
  void start_bus(bool with_secret_service);
  void start_keyring();
  void wait_for_keyring();
  pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
              int stderr_fd) const;
  std::string default_collection() const;

  std::filesystem::path root_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

// The test password of the login collection.
inline constexpr std::string_view kKeyringTestPassword = "keyring-fixture-password";

}  // namespace veltaro::testing
