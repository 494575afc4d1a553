#pragma once
// The processes below a process (a walk of /proc), the engine's web
// processes of the test process's own views among them, and their end as a
// crash would end them.
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace veltaro::testing {

// Whether the walk of /proc counts processes that have ended but are not
// yet reaped (a web process killed a moment ago still stands there).
enum class Zombies { kCounted, kSkipped };

// Every process whose chain of parents leads to `root`, by pid.
std::vector<pid_t> descendants_of(pid_t root, Zombies zombies = Zombies::kCounted);

// The web processes among this process's descendants; one that has ended
// but is not reaped yet is not counted.
std::vector<pid_t> web_processes();

// Kills every web process with SIGKILL; how many there were.
std::size_t kill_web_processes();

}  // namespace veltaro::testing
