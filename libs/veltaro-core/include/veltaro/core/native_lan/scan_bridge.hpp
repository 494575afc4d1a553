#pragma once
// The scan family as the application registers it: its commands, and
// below them its session and records.
#include "veltaro/core/native_lan/scan_commands.hpp"
