#pragma once
// The plugin "vault": one login record (token, user id, school id, time
// saved) in one keychain item scoped to the edition, offered to the page as
// "plugin:vault|vault_status", "…|vault_get", "…|vault_put" and
// "…|vault_delete".
//
// The record lives only in the keychain: nothing is cached, logged or put in
// an error value. Every command does its whole keychain exchange under the
// state's lock, on the vault's own thread, one command after another in the
// order they came: keychain calls never overlap, no async worker blocks, a
// command waiting for its turn holds no thread, and a keyring that stops
// answering cannot take threads other families need. Errors are {"code": …}
// records with no text.
#include <array>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltaro/runtime/guarded.hpp"
#include "veltaro/runtime/runtime.hpp"
#include "veltaro/shell/invoke.hpp"
#include "veltaro/shell/plugin.hpp"
#include "veltaro/vault/record.hpp"
#include "veltaro/vault/store.hpp"

namespace veltaro::vault {

inline constexpr std::string_view kVaultPluginName = "vault";

// Command names, in the order the gate compares them.
inline constexpr std::string_view kVaultCmdStatus = "vault_status";
inline constexpr std::string_view kVaultCmdGet = "vault_get";
inline constexpr std::string_view kVaultCmdPut = "vault_put";
inline constexpr std::string_view kVaultCmdDelete = "vault_delete";
inline constexpr std::array<std::string_view, 4> kVaultCommands = {kVaultCmdStatus, kVaultCmdGet,
                                                                   kVaultCmdPut, kVaultCmdDelete};

// The permission identifiers the plugin declares for the capability tables:
// an allow and a deny identifier per command, no default set.
struct VaultPermission {
  std::string_view identifier;
  std::string_view command;
  bool allow;
};
inline constexpr std::array<VaultPermission, 8> kVaultPermissions = {{
    {"allow-vault-status", kVaultCmdStatus, true},
    {"allow-vault-get", kVaultCmdGet, true},
    {"allow-vault-put", kVaultCmdPut, true},
    {"allow-vault-delete", kVaultCmdDelete, true},
    {"deny-vault-status", kVaultCmdStatus, false},
    {"deny-vault-get", kVaultCmdGet, false},
    {"deny-vault-put", kVaultCmdPut, false},
    {"deny-vault-delete", kVaultCmdDelete, false},
}};

inline constexpr std::string_view kVaultWindowLabel = "main";
inline constexpr std::string_view kVaultEnvironment = "prod";

// The edition table, by exact bundle identifier, first match wins.
struct EditionRole {
  std::string_view bundle_identifier;
  std::string_view role;
};
inline constexpr std::array<EditionRole, 4> EDITION_ROLES = {{
    {"com.kestrix.veltaro.teacher", "teacher"},
    {"com.kestrix.veltaro.student", "student"},
    {"com.kestrix.veltaro.parent", "parent"},
    {"com.kestrix.veltaro.school", "admin"},
}};
[[nodiscard]] std::optional<std::string_view> edition_role(std::string_view bundle_identifier);
// The record's key for the edition, or nothing for an unknown edition.
[[nodiscard]] std::optional<VaultKey> vault_key_for(std::string_view bundle_identifier);

// Error codes by kind number.
enum class VaultErrorKind : std::uint8_t {
  absent = 0,
  locked = 1,
  denied = 2,
  corrupt = 3,
  write_failed = 4,
  unsupported = 5,
};
inline constexpr std::array<std::string_view, 6> kVaultErrorCodes = {
    "absent", "locked", "denied", "corrupt", "write_failed", "unsupported"};
std::string_view vault_error_code(VaultErrorKind kind);
shell::Json vault_error_json(VaultErrorKind kind);  // {"code": …}

// JSON keys and texts of the results and arguments.
inline constexpr std::string_view kVaultKeyCode = "code";
inline constexpr std::string_view kVaultKeyState = "state";
inline constexpr std::string_view kVaultKeyBackend = "backend";
inline constexpr std::string_view kVaultKeyOk = "ok";
inline constexpr std::string_view kVaultKeyExisted = "existed";
inline constexpr std::string_view kVaultStatePresent = "present";
inline constexpr std::string_view kVaultStateAbsent = "absent";
inline constexpr std::string_view kVaultStateLocked = "locked";
inline constexpr std::string_view kVaultStateUnsupported = "unsupported";

// What the lock guards: both absent for an unknown edition.
struct VaultSlots {
  std::optional<VaultKey> key;
  std::shared_ptr<VaultStore> store;
};
// The slots' lock, held: functions that need it take it, so a call without
// it does not compile.
using VaultLock = rt::Guarded<VaultSlots>::Lock;

// The plugin's managed state: the slots behind their lock, and the one
// thread the keychain exchanges run on, first come first served.
class VaultState {
 public:
  VaultState(std::optional<VaultKey> key, std::shared_ptr<VaultStore> store)
      : slots_(VaultSlots{std::move(key), std::move(store)}) {}
  rt::Guarded<VaultSlots>& slots() { return slots_; }
  asio::thread_pool& lane() { return lane_; }

 private:
  rt::Guarded<VaultSlots> slots_;
  asio::thread_pool lane_{1};
};

// The state for a bundle identifier: the key and the given store for a known
// edition, neither for an unknown one.
std::shared_ptr<VaultState> new_vault_state(std::string_view bundle_identifier,
                                            std::shared_ptr<VaultStore> store);

// The arguments of vault_put.
struct PutArgs {
  SecretString token;
  std::string user_id;
  std::string school_id;
  PutArgs() = default;
  PutArgs(PutArgs&&) = default;
  PutArgs& operator=(PutArgs&&) = default;
  ~PutArgs() { keychain::wipe_string(token); }
};

// The window rule: the calling window is labelled "main", any other is
// denied.
[[nodiscard]] std::expected<void, VaultErrorKind> require_main_window_vault(
    const shell::Invoke& inv, const shell::Window& window);
// The call's arguments, read by the vault itself from the raw body: no
// general-purpose reader ever holds a token. Empty when the shell handed
// over no body.
std::span<const std::uint8_t> raw_args_of(const shell::Invoke& inv);
// The arguments are an object without fields.
bool parse_no_args(std::span<const std::uint8_t> raw);
// Exactly "token", "user_id" and "school_id", all texts, each once.
[[nodiscard]] std::optional<PutArgs> parse_put_args(std::span<const std::uint8_t> raw);
// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t wall_clock_millis();

// The command bodies once the caller and the arguments are checked: each
// takes the lock and does its keychain exchange (blocking).
//
// `queued_at` is when the command joined the vault's queue. A command that
// was already waiting when the store last gave up on a call at its time
// limit answers as a locked keychain does, without calling it: the keyring
// did not answer the call ahead of it, and each call waiting its turn would
// otherwise wait out a whole limit of its own. A command queued later tries
// the keyring again.
using Outcome = std::expected<shell::Json, VaultErrorKind>;
using QueueClock = std::chrono::steady_clock;
inline constexpr QueueClock::time_point kNotQueued = QueueClock::time_point::max();
[[nodiscard]] Outcome run_vault_status(VaultState& state,
                                       QueueClock::time_point queued_at = kNotQueued);
[[nodiscard]] Outcome run_vault_get(VaultState& state,
                                    QueueClock::time_point queued_at = kNotQueued);
[[nodiscard]] Outcome run_vault_put(VaultState& state, PutArgs args, std::uint64_t saved_at,
                                    QueueClock::time_point queued_at = kNotQueued);
[[nodiscard]] Outcome run_vault_delete(VaultState& state,
                                       QueueClock::time_point queued_at = kNotQueued);

// Reads and checks the stored record under the caller's lock; a record
// found unreadable is deleted.
[[nodiscard]] std::expected<Record, VaultErrorKind> load_vault_record(VaultLock& lock);

// The commands as tasks on the async runtime, each answering its invoke.
rt::Task<void> vault_status(shell::Invoke inv);
rt::Task<void> vault_get(shell::Invoke inv);
rt::Task<void> vault_put(shell::Invoke inv);
rt::Task<void> vault_delete(shell::Invoke inv);

// Moves the four commands into tasks; false for any other name.
bool vault_invoke_handler(shell::Invoke& inv);
// The handler registered for the plugin: names outside kVaultCommands answer
// {"code":"unsupported"}.
bool vault_invoke_gate(shell::Invoke& inv);
// The setup hook: picks the edition's role from the configured bundle
// identifier and installs the state with a keychain store, unless a
// VaultState is already managed. Never fails.
[[nodiscard]] std::expected<void, std::string> resolve_edition_role(shell::AppHandle& app);

// The plugin as registered: "vault", no page script, the gate, the hook; it
// reads its arguments itself.
shell::Plugin vault_plugin();

}  // namespace veltaro::vault
