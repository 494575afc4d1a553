#pragma once
// Test-build hooks of the system-http plugin. Release builds contain none.
#ifdef VELTARO_TEST_SEAMS
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "veltaro/plugins/system_http_transport.hpp"

namespace veltaro::plugins::system_http::test {

// The transport the plugin calls from now on; reset restores the module's.
void set_transport(const Transport& transport);
void reset_transport();

// Holds the clock the registry measures ages by at the current instant, so
// an age set with backdate is exactly that age; release lets it run again.
void hold_clock();
void release_clock();
// Moves an entry's creation instant into the past, as if it had been
// prepared `age` earlier. False when there is no entry with that id.
bool backdate(std::string_view id, std::chrono::steady_clock::duration age);

// Registry contents.
bool has_entry(std::string_view id);
std::optional<std::uint64_t> handle_of(std::string_view id);
std::size_t entry_count();

// The transfer handle counter.
std::uint64_t next_handle_value();
void set_next_handle_value(std::uint64_t value);

// "syshttp-cancel" threads still running.
std::size_t cancel_threads_running();

// Leaves the registry lock broken, as a holder failing under it would.
// Irreversible for the process.
void break_registry_lock();

}  // namespace veltaro::plugins::system_http::test
#endif
