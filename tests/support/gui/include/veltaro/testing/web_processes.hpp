#pragma once
// The engine's web processes of the test process's own views, found by a
// walk of /proc, and their end as a crash would end them.
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace veltaro::testing {

// The web processes among this process's descendants; one that has ended
// but is not reaped yet is not counted.
std::vector<pid_t> web_processes();

// Kills every web process with SIGKILL; how many there were.
std::size_t kill_web_processes();

}  // namespace veltaro::testing
