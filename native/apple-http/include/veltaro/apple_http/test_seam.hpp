#pragma once
// Test-build hooks of the transport. Release builds contain none of this.
#ifdef VELTARO_TEST_SEAMS
#include <cstdint>
#include <string>

#include "veltaro/apple_http/timing.hpp"

namespace veltaro::apple_http::test {

// Sends the service host's port 443 to 127.0.0.1:loopback_port and trusts
// only the CA certificates in ca_pem_file. Applies to transfers started
// afterwards.
void set_seam(std::uint16_t loopback_port, std::string ca_pem_file);
void clear_seam();

// The durations used from now on (reservations made and transfers started
// afterwards).
void set_timing(const Timing& timing);
void reset_timing();

}  // namespace veltaro::apple_http::test
#endif
