// The process tree as the kernel shows it under /proc.
#pragma once

#include <sys/types.h>

#include <optional>

namespace velarion::bridge {

// The parent of a process (PPid in /proc/<pid>/status); nothing when the process is gone or
// its status cannot be read.
std::optional<pid_t> parent_process_id(pid_t pid);

// True when `ancestor` is the parent of `pid`, or its parent's parent, and so on up the tree,
// read now (a process whose parent ended belongs to whoever took it over).
bool process_descends_from(pid_t pid, pid_t ancestor);

}  // namespace velarion::bridge
