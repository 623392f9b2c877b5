#pragma once

// What the tests of opening files and folders through the desktop share: a stand-in for xdg-open, first on PATH
// while it lives, and the process's stderr caught in a file.

#include "sync/Fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quandrel::testing {

// `exitStatus` none: PATH names no xdg-open at all. Otherwise the stand-in writes its arguments to opened() and
// ends with that status; before a failure it complains on stderr as xdg-open does on a machine with nothing to
// open with: one "not found" line for each of the sixteen browsers it tries.
class StandInXdgOpen {
public:
    explicit StandInXdgOpen(std::optional<int> exitStatus) {
        const char* path = std::getenv("PATH");
        m_oldPath = path ? path : "";
        if (exitStatus) {
            const auto script = m_folder.path() / "xdg-open";
            writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened().string() + ".part'\nmv '" +
                                  opened().string() + ".part' '" + opened().string() + "'\n" +
                                  (*exitStatus == 0 ? std::string()
                                                    : "for n in $(seq 16); do echo \"xdg-open: 932: browser$n: not "
                                                      "found\" >&2; done\n") +
                                  "exit " + std::to_string(*exitStatus) + "\n");
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
            ::setenv("PATH", (m_folder.path().string() + ":" + m_oldPath).c_str(), 1);
        } else {
            ::setenv("PATH", m_folder.path().c_str(), 1);
        }
    }
    ~StandInXdgOpen() { ::setenv("PATH", m_oldPath.c_str(), 1); }
    StandInXdgOpen(const StandInXdgOpen&) = delete;
    StandInXdgOpen& operator=(const StandInXdgOpen&) = delete;

    // Where the stand-in writes its arguments, one a line; it appears whole.
    std::filesystem::path opened() const { return m_folder.path() / "opened"; }

private:
    TempDir m_folder;
    std::string m_oldPath;
};

// File descriptor 2 of the process, and so of every child it starts without redirecting it, goes to a file while
// this lives.
class CapturedStderr {
public:
    CapturedStderr() {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        std::FILE* file = std::fopen(m_file.c_str(), "w");
        ::dup2(::fileno(file), STDERR_FILENO);
        std::fclose(file);
    }
    ~CapturedStderr() {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    std::string text() const {
        std::fflush(stderr);
        return readFile(m_file);
    }

private:
    TempDir m_folder;
    std::filesystem::path m_file = m_folder.path() / "stderr";
    int m_saved = -1;
};

} // namespace quandrel::testing
