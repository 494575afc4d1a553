#pragma once
// Generic-password items on the freedesktop Secret Service (gnome-keyring and
// its peers), through libsecret's item-level calls.
//
// Never prompts and never unlocks: items are searched without unlocking, a
// locked item or a locked default collection answers
// errSecInteractionNotAllowed, and a prompt the service hands back is
// dismissed unrun (answering the same status). Never creates a collection:
// new items go into the collection behind the "default" alias, and when there
// is none the answer is errSecNoDefaultKeychain.
//
// Each item carries the attributes "service" and "account" under the schema
// kSchemaName. No Secret Service on the session bus, or no session bus at
// all, answers errSecNotAvailable; any other failure of the bus or the
// service answers errSecInternalComponent, never a status that says
// something about the item.
//
// The Secret Service, unlike a keychain, can hold several items with the same
// identity (another program may write one). The rule here: the most recently
// modified one is the item (ties broken by creation time, then by the later
// object path, which the service numbers in order of creation);
// copy_matching reads it, update writes it and removes the others, delete
// removes them all, and add refuses while any exists. If any of them is
// locked, every operation answers errSecInteractionNotAllowed and changes
// nothing.
//
// Calls share one connection to the bus, opened by the first call and kept:
// the service keeps state for every client connection it has seen, so a
// connection per call would grow it without end. A call that is cut off at
// its time limit, or fails in the exchange rather than with an answer about
// the item, gives the connection up, and the next call opens a fresh one; a
// restarted service (a new owner of its bus name) is found again the same
// way. Calls are serialised. They block; run them off the main thread and
// off async workers.
//
// Every call ends within its time limit, connecting included: a bus or a
// service that stops answering (a stopped daemon accepts connections and
// then says nothing) is cut off at the limit, and the call answers
// errSecNotAvailable, as when there is no keychain at all, and is recorded
// as the latest call cut off.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "veltaro/keychain/keychain.hpp"

namespace veltaro::keychain {

inline constexpr std::string_view kSchemaName = "com.kestrix.veltaro.GenericPassword";
inline constexpr std::string_view kServiceAttribute = "service";
inline constexpr std::string_view kAccountAttribute = "account";

// How long one operation (connecting, searching, reading or writing) may
// take before it is given up.
inline constexpr std::chrono::milliseconds kKeychainCallTimeout{5000};

class SecretServiceConnection;

class SecretServiceKeychain final : public Keychain {
 public:
  // The session bus of the environment: DBUS_SESSION_BUS_ADDRESS, else the
  // socket $XDG_RUNTIME_DIR/bus when it exists, read at every call. No bus
  // is launched.
  SecretServiceKeychain();
  // The bus at this D-Bus address (empty: as above), with a time limit per
  // call.
  explicit SecretServiceKeychain(std::string bus_address,
                                 std::chrono::milliseconds call_timeout = kKeychainCallTimeout);
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  Status copy_matching(const ItemQuery& query, SecretBytes& data) override;
  Status add(const ItemQuery& query, std::span<const std::uint8_t> data) override;
  Status update(const ItemQuery& query, std::span<const std::uint8_t> data) override;
  Status delete_item(const ItemQuery& query) override;
  std::chrono::steady_clock::time_point last_cut_off() const override;

 private:
  template <class Body>
  Status with_session(Body&& body);

  std::string bus_address_;  // empty: from the environment, per call
  std::chrono::milliseconds call_timeout_ = kKeychainCallTimeout;
  std::atomic<std::chrono::steady_clock::rep> last_cut_off_{0};  // ticks since the clock's epoch
  std::mutex calls_;  // held for a whole call; guards the connection
  std::unique_ptr<SecretServiceConnection> connection_;
};

}  // namespace veltaro::keychain
