#pragma once

// A disk that fails, for the tests of a download whose disk gives out while the body arrives or before the pass's
// flush: the kernel itself answers every wait for written-out pages (sync_file_range with
// SYNC_FILE_RANGE_WAIT_AFTER), or every flush of the file system (syncfs), with EIO, as it does when the device
// refuses the writes, for one thread and the threads it starts, through a seccomp filter. The rest of the process,
// the test's own thread among them, keeps the real disk. Or a file that can grow no further, as on a full disk.

#include <cerrno>
#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <stdexcept>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quandrel::testing {

// Runs `work` on a thread of its own under the seccomp filter `program`, and returns or throws what it does.
inline void withFilter(std::span<sock_filter> program, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
            // Both hold for this thread only (no SECCOMP_FILTER_FLAG_TSYNC), and end with it.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
                throw std::runtime_error("seccomp refused the failing disk's filter");
            }
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs `work` on a thread of its own whose write-back waits fail with EIO, and returns or throws what it does.
inline void withFailingWriteBack(const std::function<void()>& work) {
    // The low half of sync_file_range's flags (its fourth argument) on a little-endian machine.
    constexpr auto flagsOffset = offsetof(seccomp_data, args) + 3 * sizeof(std::uint64_t);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sync_file_range, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsOffset),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, SYNC_FILE_RANGE_WAIT_AFTER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    withFilter(program, work);
}

// Runs `work` on a thread of its own whose flushes of a whole file system (syncfs) fail with EIO, as they do when the
// device refused writes since the last one.
inline void withFailingFileSystemFlush(const std::function<void()>& work) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syncfs, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    withFilter(program, work);
}

// Runs `work` while no file of this process may grow past `bytes`: a write beyond it fails with EFBIG, on whichever
// thread makes it, as a write fails on a full disk.
inline void withFileSizeLimit(rlim_t bytes, const std::function<void()>& work) {
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // Ignored, the signal leaves the write to fail with EFBIG instead of ending the process.
    const auto signalBefore = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, before.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        std::signal(SIGXFSZ, signalBefore);
        throw std::runtime_error("the file size limit could not be set");
    }
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, signalBefore);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace quandrel::testing
