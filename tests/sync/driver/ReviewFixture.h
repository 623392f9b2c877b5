#pragma once

// The review operations' fixture: a driver on an in-memory bucket whose private temporary folders (the approval's
// staging among them) lie in the test's own HOME, with the storage-side worker's quarantine at hand.

#include "sync/DriverFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quandrel::testing {

template <typename Error> Error thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        throw;
    }
    ADD_FAILURE() << "nothing was thrown";
    throw std::logic_error("nothing was thrown");
}

class ReviewOperations : public DriverTest {
protected:
    ReviewOperations() {
        const char* old = std::getenv("TMPDIR");
        m_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
        const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
        m_oldRuntime = oldRuntime ? std::optional<std::string>(oldRuntime) : std::nullopt;
        std::filesystem::create_directories(tmp());
        ::setenv("TMPDIR", tmp().c_str(), 1);
        // Private temporary folders go under XDG_RUNTIME_DIR first; without it they go under TMPDIR.
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~ReviewOperations() override {
        if (m_oldTmp) {
            ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        if (m_oldRuntime) {
            ::setenv("XDG_RUNTIME_DIR", m_oldRuntime->c_str(), 1);
        }
    }

    std::filesystem::path tmp() const { return m_home.path() / "tmp"; }
    std::filesystem::path staging() const { return tmp() / "QuandrelApprove"; }
    std::filesystem::path logFile() const { return stateFolder() / "quandrel.log"; }

    // The storage-side worker's work: the object and, when given, its reason document.
    void quarantine(const std::string& name, std::string_view content, bool withReason = true) {
        bucket->putObject("quarantine/" + name, content);
        if (withReason) {
            bucket->putObject("quarantine/" + name + ".reason.json",
                              R"({"code":"disallowed_type","message":"Type not allowed"})");
        }
    }

    void failRequests(std::function<bool(const InMemoryS3::Request&)> match, InMemoryS3::Fault fault) {
        bucket->setFaultHook([match = std::move(match), fault](const InMemoryS3::Request& request) {
            return match(request) ? std::optional(fault) : std::nullopt;
        });
    }

private:
    std::optional<std::string> m_oldTmp;
    std::optional<std::string> m_oldRuntime;
};

} // namespace quandrel::testing
