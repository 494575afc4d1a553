#include "veltaro/vault/vault_plugin.hpp"

#include <chrono>

#include "veltaro/shell/app.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::vault {

using shell::Invoke;
using shell::Json;

namespace {

constexpr std::string_view kStateField = "state";

Json status_json(std::string_view state, VaultBackend backend) {
  Json out = Json::object();
  out[std::string(kVaultKeyState)] = std::string(state);
  out[std::string(kVaultKeyBackend)] = std::string(backend_name(backend));
  return out;
}

Json ok_json() {
  Json out = Json::object();
  out[std::string(kVaultKeyOk)] = true;
  return out;
}

// Drops the item after a read found it unusable. Its own outcome does not
// change the answer ("corrupt"): the record was read and is not a record.
void delete_unreadable(VaultLock& lock) { (void)lock->store->remove(*lock->key); }

// The command was waiting its turn when the store last gave up on a call.
bool queued_behind_cut_off(const VaultLock& lock, QueueClock::time_point queued_at) {
  return queued_at < lock->store->last_cut_off();
}

}  // namespace

std::optional<std::string_view> edition_role(std::string_view bundle_identifier) {
  for (const auto& row : EDITION_ROLES)
    if (row.bundle_identifier == bundle_identifier) return row.role;
  return std::nullopt;
}

std::optional<VaultKey> vault_key_for(std::string_view bundle_identifier) {
  auto role = edition_role(bundle_identifier);
  if (!role) return std::nullopt;
  return VaultKey{std::string(bundle_identifier), std::string(kVaultEnvironment),
                  std::string(*role)};
}

std::string_view vault_error_code(VaultErrorKind kind) {
  return kVaultErrorCodes.at(static_cast<std::size_t>(kind));
}

Json vault_error_json(VaultErrorKind kind) {
  Json out = Json::object();
  out[std::string(kVaultKeyCode)] = std::string(vault_error_code(kind));
  return out;
}

std::shared_ptr<VaultState> new_vault_state(std::string_view bundle_identifier,
                                            std::shared_ptr<VaultStore> store) {
  auto key = vault_key_for(bundle_identifier);
  if (!key) return std::make_shared<VaultState>(std::nullopt, nullptr);
  return std::make_shared<VaultState>(std::move(key), std::move(store));
}

std::expected<void, VaultErrorKind> require_main_window_vault(const Invoke& /*inv*/,
                                                              const shell::Window& window) {
  if (window.label() != kVaultWindowLabel) return std::unexpected(VaultErrorKind::denied);
  return {};
}

std::span<const std::uint8_t> raw_args_of(const Invoke& inv) {
  if (!inv.raw_args) return {};
  return inv.raw_args->bytes();
}

bool parse_no_args(std::span<const std::uint8_t> raw) { return read_text_fields(raw, {}, {}); }

std::optional<PutArgs> parse_put_args(std::span<const std::uint8_t> raw) {
  static constexpr std::string_view kNames[] = {kRecordKeyToken, kRecordKeyUserId,
                                                kRecordKeySchoolId};
  PutArgs out;
  SecretString user, school;
  SecretString* const texts[] = {&out.token, &user, &school};
  const bool readable = read_text_fields(raw, kNames, texts);
  out.user_id.assign(user.data(), user.size());
  out.school_id.assign(school.data(), school.size());
  keychain::wipe_string(user);
  keychain::wipe_string(school);
  if (!readable) return std::nullopt;
  return out;
}

std::uint64_t wall_clock_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<Record, VaultErrorKind> load_vault_record(VaultLock& lock) {
  const VaultSlots& slots = *lock;
  if (!slots.key || !slots.store) return std::unexpected(VaultErrorKind::unsupported);
  auto got = slots.store->get(*slots.key);
  if (!got) {
    switch (got.error()) {
      case StoreError::locked:
        return std::unexpected(VaultErrorKind::locked);
      case StoreError::corrupt:
        delete_unreadable(lock);
        return std::unexpected(VaultErrorKind::corrupt);
      case StoreError::denied:
      case StoreError::other:
        // Nothing was read: the item stays, whatever it holds.
        return std::unexpected(VaultErrorKind::denied);
    }
  }
  if (!*got) return std::unexpected(VaultErrorKind::absent);
  const SecretBytes& bytes = **got;
  if (bytes.empty() || bytes.size() > kVaultRecordMaxBytes) {
    delete_unreadable(lock);
    return std::unexpected(VaultErrorKind::corrupt);
  }
  auto record = read_record(bytes);
  if (!record || record->v != kVaultRecordVersion || !is_valid_vault_id(record->user_id) ||
      !is_valid_vault_id(record->school_id)) {
    delete_unreadable(lock);
    return std::unexpected(VaultErrorKind::corrupt);
  }
  return std::move(*record);  // the raw bytes are wiped as they go
}

Outcome run_vault_status(VaultState& state, QueueClock::time_point queued_at) {
  auto lock = state.slots().lock();
  if (!lock) return std::unexpected(VaultErrorKind::write_failed);
  VaultSlots& slots = **lock;
  if (!slots.key || !slots.store) return status_json(kVaultStateUnsupported, VaultBackend::none);
  const VaultBackend backend = slots.store->kind();
  if (queued_behind_cut_off(*lock, queued_at)) return status_json(kVaultStateLocked, backend);
  auto got = slots.store->get(*slots.key);
  if (got)
    return status_json(*got ? kVaultStatePresent : kVaultStateAbsent,
                       backend);  // bytes unparsed, wiped
  switch (got.error()) {
    case StoreError::locked:
      return status_json(kVaultStateLocked, backend);
    case StoreError::corrupt:
      delete_unreadable(*lock);
      return std::unexpected(VaultErrorKind::corrupt);
    case StoreError::denied:
    case StoreError::other:
      break;
  }
  return std::unexpected(VaultErrorKind::denied);
}

Outcome run_vault_get(VaultState& state, QueueClock::time_point queued_at) {
  auto lock = state.slots().lock();
  if (!lock) return std::unexpected(VaultErrorKind::write_failed);
  VaultSlots& slots = **lock;
  if (slots.key && slots.store && queued_behind_cut_off(*lock, queued_at))
    return std::unexpected(VaultErrorKind::locked);
  VELTARO_TRY(record, load_vault_record(*lock));
  Json out = Json::object();
  // Sized once: a growing object copies the values it holds, the token too.
  out.get_ref<Json::object_t&>().reserve(4);
  out[std::string(kRecordKeyToken)] = std::string(record->token.data(), record->token.size());
  out[std::string(kRecordKeyUserId)] = record->user_id;
  out[std::string(kRecordKeySchoolId)] = record->school_id;
  out[std::string(kRecordKeySavedAt)] = record->saved_at;
  return out;
}

Outcome run_vault_put(VaultState& state, PutArgs args, std::uint64_t saved_at,
                      QueueClock::time_point queued_at) {
  auto lock = state.slots().lock();
  if (!lock) return std::unexpected(VaultErrorKind::write_failed);
  VaultSlots& slots = **lock;
  if (!slots.key || !slots.store) return std::unexpected(VaultErrorKind::unsupported);
  if (!is_valid_vault_id(args.user_id) || !is_valid_vault_id(args.school_id))
    return std::unexpected(VaultErrorKind::write_failed);
  Record record;
  record.token = std::move(args.token);
  record.user_id = std::move(args.user_id);
  record.school_id = std::move(args.school_id);
  record.saved_at = saved_at;
  const SecretBytes bytes = write_record(record);  // wiped when it goes, in every case
  if (bytes.size() > kVaultRecordMaxBytes) return std::unexpected(VaultErrorKind::write_failed);
  if (queued_behind_cut_off(*lock, queued_at)) return std::unexpected(VaultErrorKind::locked);
  auto put = slots.store->put(*slots.key, bytes);
  if (put) return ok_json();
  return std::unexpected(put.error() == StoreError::locked ? VaultErrorKind::locked
                                                           : VaultErrorKind::write_failed);
}

Outcome run_vault_delete(VaultState& state, QueueClock::time_point queued_at) {
  auto lock = state.slots().lock();
  if (!lock) return std::unexpected(VaultErrorKind::write_failed);
  VaultSlots& slots = **lock;
  if (!slots.key || !slots.store) return std::unexpected(VaultErrorKind::unsupported);
  if (queued_behind_cut_off(*lock, queued_at)) return std::unexpected(VaultErrorKind::locked);
  auto removed = slots.store->remove(*slots.key);
  if (!removed)
    return std::unexpected(removed.error() == StoreError::locked ? VaultErrorKind::locked
                                                                 : VaultErrorKind::write_failed);
  Json out = ok_json();
  out[std::string(kVaultKeyExisted)] = *removed;
  return out;
}

namespace {

void write_vault_error(shell::Resolver& resolver, VaultErrorKind kind) {
  resolver.reject(vault_error_json(kind));
}

// The arguments, read from the unparsed body by the vault's own wiping
// reader. Unreadable ones are not the shell's text but the vault's own
// refusal, answered once the window's rule holds: the read itself never
// fails.
using NoArgs = std::expected<void, VaultErrorKind>;
struct NoArgsRead {
  using value_type = NoArgs;
  [[nodiscard]] std::expected<NoArgs, std::string> read(Invoke& inv) const {
    if (!parse_no_args(raw_args_of(inv))) return NoArgs(std::unexpect, VaultErrorKind::denied);
    return NoArgs();
  }
};
using ReadPutArgs = std::expected<PutArgs, VaultErrorKind>;
struct PutArgsRead {
  using value_type = ReadPutArgs;
  [[nodiscard]] std::expected<ReadPutArgs, std::string> read(Invoke& inv) const {
    std::optional<PutArgs> args = parse_put_args(raw_args_of(inv));
    if (!args) return ReadPutArgs(std::unexpect, VaultErrorKind::write_failed);
    return ReadPutArgs(std::move(*args));
  }
};

// The keychain exchange runs on the vault's lane; the lock is taken and
// released there, so no lock is held while the task waits. Each job carries
// the time it joined the lane's queue.
//
// The job captures only plain pointers into the body's frame (which
// outlives the wait), so it goes on the lane with nothing to own, and the
// result is taken into a named value: g++ 12 can destroy a temporary of a
// co_await expression twice, which is harmless only for trivially
// destructible values.
using Exchange = Outcome (*)(VaultState&, QueueClock::time_point);

template <Exchange exchange>
rt::Task<Outcome> exchange_body(std::shared_ptr<VaultState> state, NoArgs args) {
  VELTARO_CO_TRY_STEP(args);
  auto job = [s = state.get(), queued_at = QueueClock::now()] { return exchange(*s, queued_at); };
  Outcome outcome = co_await rt::run_on(state->lane().get_executor(), job);
  co_return outcome;
}

rt::Task<Outcome> put_body(std::shared_ptr<VaultState> state, ReadPutArgs read) {
  VELTARO_CO_TRY(args, std::move(read));
  const std::uint64_t saved_at = wall_clock_millis();
  auto job = [s = state.get(), a = &*args, saved_at, queued_at = QueueClock::now()] {
    return run_vault_put(*s, std::move(*a), saved_at, queued_at);
  };
  Outcome outcome = co_await rt::run_on(state->lane().get_executor(), job);
  co_return outcome;
}

template <class Body, class Args>
rt::Task<void> vault_command(Invoke inv, Body body, Args args) {
  return shell::command(std::move(inv), write_vault_error, require_main_window_vault, body,
                        shell::state<VaultState>(kStateField), args);
}

}  // namespace

rt::Task<void> vault_status(Invoke inv) {
  return vault_command(std::move(inv), exchange_body<run_vault_status>, NoArgsRead{});
}

rt::Task<void> vault_get(Invoke inv) {
  return vault_command(std::move(inv), exchange_body<run_vault_get>, NoArgsRead{});
}

rt::Task<void> vault_put(Invoke inv) {
  return vault_command(std::move(inv), put_body, PutArgsRead{});
}

rt::Task<void> vault_delete(Invoke inv) {
  return vault_command(std::move(inv), exchange_body<run_vault_delete>, NoArgsRead{});
}

bool vault_invoke_handler(Invoke& inv) {
  if (inv.command == kVaultCmdStatus)
    shell::spawn_command(std::move(inv), vault_status);
  else if (inv.command == kVaultCmdGet)
    shell::spawn_command(std::move(inv), vault_get);
  else if (inv.command == kVaultCmdPut)
    shell::spawn_command(std::move(inv), vault_put);
  else if (inv.command == kVaultCmdDelete)
    shell::spawn_command(std::move(inv), vault_delete);
  else
    return false;
  return true;
}

bool vault_invoke_gate(Invoke& inv) {
  for (auto name : kVaultCommands)
    if (inv.command == name) return vault_invoke_handler(inv);
  inv.resolver->reject(vault_error_json(VaultErrorKind::unsupported));
  return true;
}

std::expected<void, std::string> resolve_edition_role(shell::AppHandle& app) {
  const std::string& identifier = app.context().identifier;
  std::shared_ptr<VaultStore> store;
  if (edition_role(identifier)) store = std::make_shared<KeychainStore>();
  // A state managed already (by an earlier setup) stays; the new one goes.
  (void)app.state().try_manage(new_vault_state(identifier, std::move(store)));
  return {};
}

shell::Plugin vault_plugin() {
  shell::Plugin plugin{std::string(kVaultPluginName), std::nullopt, vault_invoke_gate,
                       resolve_edition_role,
                       /*reads_raw_args=*/true};
  // Every command starts a task; any other name is answered with a text.
  plugin.runs_async = shell::every_command;
  return plugin;
}

}  // namespace veltaro::vault
