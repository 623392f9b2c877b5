#pragma once

// A program the end-to-end tests start and watch: its own argument list and environment, its output (stdout and
// stderr) in one file, killed when the test process dies. The destructor kills what is still running.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quandrel::testing {

class ChildProcess {
public:
    // How a finished process ended: its exit code, or the signal that killed it.
    struct Ending {
        std::optional<int> exitCode;
        std::optional<int> signal;
        std::string describe() const;
    };

    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(std::vector<std::string> arguments, std::vector<std::string> environment,
                 std::filesystem::path outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    const std::filesystem::path& outputFile() const { return m_outputFile; }
    // The last `bytes` of what it wrote so far.
    std::string outputTail(std::size_t bytes = 4000) const;

    bool running();
    // Waits at most `timeout` for the end; none when it still runs.
    std::optional<Ending> waitFor(std::chrono::milliseconds timeout);
    void signal(int number);
    // SIGTERM, then SIGKILL when it has not ended after `grace`.
    Ending stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    bool reap(int options);

    pid_t m_pid = -1;
    std::filesystem::path m_outputFile;
    std::optional<Ending> m_ending;
};

} // namespace quandrel::testing
