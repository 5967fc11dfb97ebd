// Makes one system call fail in the calling process (and what it execs) with
// a given errno, through a seccomp filter: for failure paths that a real
// machine will not produce on demand. Use it in a child process only.
#pragma once

// False where the filter cannot be installed (an unknown architecture).
bool fail_syscall(long number, int error);
