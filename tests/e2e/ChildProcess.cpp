/*
 * Starts a program with fork and exec, sends its output to a file and keeps track of how it ended.
 * Every check and wait goes through reap, which collects the child once and stores the result in
 * m_ending. From then on the stored ending is the answer, and no signal is sent, because the
 * system may give the freed process id to another process.
 */
#include "e2e/ChildProcess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quandrel::testing {

std::string ChildProcess::Ending::describe() const {
    if (exitCode) {
        return "exited with " + std::to_string(*exitCode);
    }
    if (signal) {
        return std::string("killed by signal ") + std::to_string(*signal) + " (" + ::strsignal(*signal) + ")";
    }
    return "ended";
}

ChildProcess::ChildProcess(std::vector<std::string> arguments, std::vector<std::string> environment,
                           std::filesystem::path outputFile)
    : m_outputFile(std::move(outputFile)) {
    if (arguments.empty()) {
        throw std::invalid_argument("ChildProcess: no program");
    }
    // Everything the child needs is prepared before the fork: after it only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    // exec wants mutable pointers ended by a null. They point into the constructor's own copies of
    // the strings, which must stay unchanged until the fork.
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // Appending keeps stdout and stderr from overwriting each other. The descriptor itself closes
    // on exec, but the dup2 copies stay open.
    const int output = ::open(m_outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0) {
        throw std::runtime_error("ChildProcess: cannot open " + m_outputFile.string() + ": " + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent id reveals that.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(nothing, STDIN_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        static const char message[] = "ChildProcess: exec failed\n";
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    // Saved at once because close may overwrite errno.
    const int forkError = errno;
    ::close(output);
    if (m_pid < 0) {
        throw std::runtime_error(std::string("ChildProcess: fork failed: ") + std::strerror(forkError));
    }
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_ending) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
}

std::string ChildProcess::outputTail(std::size_t bytes) const {
    std::ifstream file(m_outputFile, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    std::string all = text.str();
    return all.size() > bytes ? "…" + all.substr(all.size() - bytes) : all;
}

// With WNOHANG this only looks; with 0 it blocks until the child ends. True means the ending is
// known.
bool ChildProcess::reap(int options) {
    if (m_ending) {
        return true;
    }
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(m_pid, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result != m_pid) {
        return false;
    }
    Ending ending;
    if (WIFEXITED(status)) {
        ending.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ending.signal = WTERMSIG(status);
    }
    m_ending = ending;
    return true;
}

bool ChildProcess::running() {
    return !reap(WNOHANG);
}

std::optional<ChildProcess::Ending> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is checked before the clock, so even a zero timeout notices one that has already
    // ended.
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_ending;
}

void ChildProcess::signal(int number) {
    if (!m_ending) {
        ::kill(m_pid, number);
    }
}

ChildProcess::Ending ChildProcess::stop(std::chrono::milliseconds grace) {
    signal(SIGTERM);
    if (auto ending = waitFor(grace)) {
        return *ending;
    }
    signal(SIGKILL);
    // SIGKILL cannot be caught or ignored, so this blocking wait needs no time limit.
    reap(0);
    return *m_ending;
}

} // namespace quandrel::testing
