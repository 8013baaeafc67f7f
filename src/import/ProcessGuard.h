#pragma once

// Both programs hold the master password, the server password, the access key
// and every entry's password in memory for as long as they run. This keeps
// that memory out of core files and out of reach of other processes of the
// same user.

namespace importer {

// Turns core dumps off (soft and hard limit 0) and makes the process
// non-dumpable, which also refuses ptrace attaches and /proc/PID/mem reads by
// unprivileged processes. Call first thing in main(). Linux only; elsewhere it
// does nothing and returns false. True when both settings took effect.
[[nodiscard]] bool ProtectProcessMemory();

} // namespace importer
