#include "tools/host/SyscallTrap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && defined(__linux__)
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// The one place the filter lets a system call through: a call made here returns to
// sv_trapped_syscall_return. Arguments as for syscall(2), the result as the kernel gives it
// (a negative errno on failure), so the C library's wrapper that made the first call sets errno.
extern "C" long sv_trapped_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
extern "C" const char sv_trapped_syscall_return[];
asm(R"(
    .text
    .globl sv_trapped_syscall
    .hidden sv_trapped_syscall
    .type sv_trapped_syscall, @function
sv_trapped_syscall:
    .cfi_startproc
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl sv_trapped_syscall_return
    .hidden sv_trapped_syscall_return
sv_trapped_syscall_return:
    ret
    .cfi_endproc
    .size sv_trapped_syscall, .-sv_trapped_syscall
)");
#define SV_SYSCALL_TRAP 1
#endif

namespace syscall_trap {

namespace {

constexpr long numbers = 512;  // the last slot takes every number beyond

std::array<std::array<std::atomic<std::uint64_t>, numbers>, buckets> counted{};
thread_local int countingInto __attribute__((tls_model("initial-exec"))) = -1;

#ifdef SV_SYSCALL_TRAP
#define SV_NAME(call) {SYS_##call, #call}
const std::pair<long, const char*> names[] = {
    SV_NAME(read), SV_NAME(write), SV_NAME(open), SV_NAME(openat), SV_NAME(close), SV_NAME(stat), SV_NAME(fstat),
    SV_NAME(newfstatat), SV_NAME(lseek), SV_NAME(mmap), SV_NAME(mprotect), SV_NAME(munmap), SV_NAME(mremap),
    SV_NAME(madvise), SV_NAME(brk), SV_NAME(rt_sigaction), SV_NAME(rt_sigprocmask), SV_NAME(ioctl), SV_NAME(pread64),
    SV_NAME(pwrite64), SV_NAME(readv), SV_NAME(writev), SV_NAME(access), SV_NAME(pipe), SV_NAME(pipe2), SV_NAME(select),
    SV_NAME(poll), SV_NAME(ppoll), SV_NAME(epoll_wait), SV_NAME(epoll_ctl), SV_NAME(sched_yield), SV_NAME(msync),
    SV_NAME(nanosleep), SV_NAME(clock_nanosleep), SV_NAME(clock_gettime), SV_NAME(gettimeofday), SV_NAME(getpid),
    SV_NAME(gettid), SV_NAME(tgkill), SV_NAME(kill), SV_NAME(futex), SV_NAME(socket), SV_NAME(connect), SV_NAME(sendto),
    SV_NAME(recvfrom), SV_NAME(sendmsg), SV_NAME(recvmsg), SV_NAME(shutdown), SV_NAME(fcntl), SV_NAME(flock),
    SV_NAME(fsync), SV_NAME(fdatasync), SV_NAME(getdents64), SV_NAME(getcwd), SV_NAME(mkdir), SV_NAME(unlink),
    SV_NAME(readlink), SV_NAME(getrandom), SV_NAME(eventfd2), SV_NAME(timerfd_settime), SV_NAME(sched_setscheduler),
    SV_NAME(sched_getaffinity), SV_NAME(setpriority), SV_NAME(prctl), SV_NAME(exit), SV_NAME(exit_group), SV_NAME(wait4),
    SV_NAME(membarrier), SV_NAME(rseq), SV_NAME(sigaltstack), SV_NAME(statx), SV_NAME(inotify_add_watch),
};
#undef SV_NAME
#else
const std::pair<long, const char*> names[] = {{-1, ""}};
#endif

std::string nameOf(long number)
{
    for (const auto& [known, name] : names)
        if (known == number)
            return name;
    return number >= numbers - 1 ? "system call " + std::to_string(numbers - 1) + " or above" : "system call " + std::to_string(number);
}

#ifdef SV_SYSCALL_TRAP
// The code of a sanitizer's runtime (AddressSanitizer, UndefinedBehaviorSanitizer, ...), when the
// build has one. Its bookkeeping makes system calls of its own, which are not the program's and
// are not counted: most from its own syscall instructions (its allocator maps memory), and the
// pipe through which it probes whether memory is readable (UndefinedBehaviorSanitizer's type
// checks, the first time they meet a type) through the C library's pipe(). Calls the program makes
// through the C library, the sanitizer's wrappers included, still count, but for pipe() itself.
struct Range {
    std::uintptr_t begin = 0, end = 0;
};
std::array<Range, 8> sanitizerCode{};
std::size_t sanitizerRanges = 0;

void findSanitizerCode() noexcept
{
    sanitizerRanges = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const std::string_view name(info->dlpi_name != nullptr ? info->dlpi_name : "");
            const auto slash = name.rfind('/');
            const auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
            const bool sanitizer = file.rfind("libasan", 0) == 0 || file.rfind("libubsan", 0) == 0 || file.rfind("liblsan", 0) == 0
                                   || file.rfind("libtsan", 0) == 0 || file.rfind("libhwasan", 0) == 0;
            if (!sanitizer)
                return 0;
            for (int i = 0; i < info->dlpi_phnum && sanitizerRanges < sanitizerCode.size(); ++i) {
                const auto& header = info->dlpi_phdr[i];
                if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
                    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                    sanitizerCode[sanitizerRanges++] = {begin, begin + header.p_memsz};
                }
            }
            return 0;
        },
        nullptr);
}

bool inSanitizer(std::uintptr_t address) noexcept
{
    for (std::size_t i = 0; i < sanitizerRanges; ++i)
        if (address >= sanitizerCode[i].begin && address < sanitizerCode[i].end)
            return true;
    return false;
}

bool fromSanitizer(long number, const siginfo_t& info, const greg_t* registers) noexcept
{
    if (sanitizerRanges == 0)
        return false;
    if (inSanitizer(reinterpret_cast<std::uintptr_t>(info.si_call_addr)))
        return true;
    // The C library's pipe() and pipe2() make the call without a frame of their own: the word on
    // top of the stack is where they return to.
    return (number == SYS_pipe || number == SYS_pipe2) && inSanitizer(*reinterpret_cast<const std::uintptr_t*>(registers[REG_RSP]));
}

constexpr std::uint64_t signalBit(int signal) noexcept { return std::uint64_t{1} << (signal - 1); }

// rt_sigprocmask made again inside the handler would change the mask that the return from the
// handler then puts back; it changes the mask saved in the handler's context instead. SIGSYS
// stays open, or the next trapped call would end the process.
long maskInContext(ucontext_t& context, long how, long set, long previous, long setSize) noexcept
{
    if (setSize != static_cast<long>(sizeof(std::uint64_t)))
        return -EINVAL;
    auto& mask = context.uc_sigmask.__val[0];
    const std::uint64_t before = mask;
    if (set != 0) {
        const std::uint64_t change = *reinterpret_cast<const std::uint64_t*>(set);
        switch (how) {
        case SIG_BLOCK: mask |= change; break;
        case SIG_UNBLOCK: mask &= ~change; break;
        case SIG_SETMASK: mask = change; break;
        default: return -EINVAL;
        }
        mask &= ~signalBit(SIGSYS);
    }
    if (previous != 0)
        *reinterpret_cast<std::uint64_t*>(previous) = before;
    return 0;
}

void onTrappedCall(int, siginfo_t* info, void* raw) noexcept
{
    auto& context = *static_cast<ucontext_t*>(raw);
    greg_t* registers = context.uc_mcontext.gregs;
    const long number = info->si_syscall;
    const int bucket = countingInto;
    if (bucket >= 0 && bucket < buckets && !fromSanitizer(number, *info, registers))
        counted[static_cast<std::size_t>(bucket)][static_cast<std::size_t>(std::clamp(number, 0L, numbers - 1))].fetch_add(1, std::memory_order_relaxed);
    if (number == SYS_rt_sigprocmask)
        registers[REG_RAX] = maskInContext(context, registers[REG_RDI], registers[REG_RSI], registers[REG_RDX], registers[REG_R10]);
    else
        registers[REG_RAX] = sv_trapped_syscall(number, registers[REG_RDI], registers[REG_RSI], registers[REG_RDX], registers[REG_R10],
                                                registers[REG_R8], registers[REG_R9]);
}
#endif

}  // namespace

std::string installHandler()
{
#ifdef SV_SYSCALL_TRAP
    findSanitizerCode();
    struct sigaction action {};
    action.sa_sigaction = onTrappedCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0)
        return std::string("sigaction(SIGSYS): ") + std::strerror(errno);
    return {};
#else
    return "counting system calls needs x86-64 Linux";
#endif
}

std::string trapThisThread()
{
#ifdef SV_SYSCALL_TRAP
    const auto returnAddress = reinterpret_cast<std::uint64_t>(sv_trapped_syscall_return);
    const auto low = static_cast<std::uint32_t>(returnAddress);
    const auto high = static_cast<std::uint32_t>(returnAddress >> 32);
    constexpr auto archOffset = offsetof(seccomp_data, arch);
    constexpr auto numberOffset = offsetof(seccomp_data, nr);
    constexpr auto pointerOffset = offsetof(seccomp_data, instruction_pointer);
    // Jump offsets count the instructions skipped after the jump.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, archOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 13),  // other ABIs: allow
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, numberOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 11, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 10, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 9, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 8, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 5, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, pointerOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, pointerOffset + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Needed to install a filter without privileges; it affects only later exec calls of this thread.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("prctl(PR_SET_NO_NEW_PRIVS): ") + std::strerror(errno);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return std::string("seccomp: ") + std::strerror(errno);
    return {};
#else
    return "counting system calls needs x86-64 Linux";
#endif
}

void countOnThisThread(int bucket) noexcept { countingInto = bucket; }

std::vector<std::pair<long, std::uint64_t>> counts(int bucket)
{
    std::vector<std::pair<long, std::uint64_t>> calls;
    if (bucket < 0 || bucket >= buckets)
        return calls;
    for (long number = 0; number < numbers; ++number)
        if (const auto count = counted[static_cast<std::size_t>(bucket)][static_cast<std::size_t>(number)].load(std::memory_order_relaxed))
            calls.emplace_back(number, count);
    std::stable_sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return calls;
}

std::string describe(const std::vector<std::pair<long, std::uint64_t>>& calls)
{
    if (calls.empty())
        return "none";
    std::string text;
    for (const auto& [number, count] : calls)
        text += (text.empty() ? "" : ", ") + nameOf(number) + " (" + std::to_string(count) + ")";
    return text;
}

}  // namespace syscall_trap
