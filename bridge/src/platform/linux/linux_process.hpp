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

// True when `pid` is the calling process, or runs a program file of the same name (another
// window of this program, a command of it run beside the window). Their sound is nothing worth
// recording and their windows are this program's own. A process whose program cannot be read
// (it ended, it belongs to another user) is not taken for ours.
bool process_is_this_program(pid_t pid);

}  // namespace velarion::bridge
