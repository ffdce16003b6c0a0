#pragma once

// Counts the system calls a thread makes while counting is on for it, without changing what the
// calls do. A seccomp filter on the thread turns each of its system calls into a SIGSYS signal;
// the handler counts the call when the thread is counting, then makes the same call itself from
// a small trampoline, the one place the filter lets system calls through, and hands its result
// back. Calls that cannot be made again from inside a handler (thread and process creation,
// exec, return from a signal) pass the filter uncounted, and so do a sanitizer runtime's own
// calls in a sanitizer build (its bookkeeping, not the program's). x86-64 Linux only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace syscall_trap {

constexpr int buckets = 4;

// Installs the SIGSYS handler for the whole process; call it before trapping any thread. Returns
// an empty string, or why it could not.
std::string installHandler();

// Puts the filter on the calling thread (and threads it starts later); it stays until the thread
// ends. Returns an empty string, or why it could not.
std::string trapThisThread();

// Counts the calling thread's system calls into a bucket (0 to buckets - 1) from now on; -1
// stops counting. Safe on a real-time thread: it only writes a thread_local variable.
void countOnThisThread(int bucket) noexcept;

// The calls counted in a bucket, as (system call number, count), most frequent first.
std::vector<std::pair<long, std::uint64_t>> counts(int bucket);

// "write (83), mmap (2)"; "none" when empty.
std::string describe(const std::vector<std::pair<long, std::uint64_t>>& calls);

}  // namespace syscall_trap
