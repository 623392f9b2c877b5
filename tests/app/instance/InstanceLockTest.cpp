#include "Quandrel/app/instance/InstanceLock.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quandrel {
namespace {

namespace fs = std::filesystem;

using State = InstanceLock::State;

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    fs::path file() const { return fs::path(m_dir.path().toStdString()) / ".quandrel" / "quandrel.lock"; }

    // A process that ends without letting go of anything: it takes the lock and kills itself.
    void crashWhileHolding() const {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const InstanceLock lock(file());
            if (lock.state() == State::held) {
                ::raise(SIGKILL);
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not take the lock";
    }

private:
    QTemporaryDir m_dir;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheFolderIsTheUsersAlone) {
    std::optional<InstanceLock> first(std::in_place, file());
    ASSERT_EQ(first->state(), State::held) << first->why();
    EXPECT_EQ(fs::status(file().parent_path()).permissions(), fs::perms::owner_all);

    // flock's locks belong to the open file, so a second opening in this process stands for a second process.
    EXPECT_EQ(InstanceLock(file()).state(), State::busy);
    EXPECT_EQ(first->state(), State::held) << "a refused start took nothing from the holder";

    first.reset();
    EXPECT_EQ(InstanceLock(file()).state(), State::held);
}

TEST_F(InstanceLockTest, AHolderThatCrashedBlocksNoStart) {
    ASSERT_NO_FATAL_FAILURE(crashWhileHolding());
    EXPECT_EQ(InstanceLock(file()).state(), State::held);
}

// A program the instance starts (the capture tool, xdg-open) may outlive it; it must not keep the lock.
TEST_F(InstanceLockTest, AProgramTheHolderStartedDoesNotKeepTheLock) {
    pid_t child = -1;
    {
        const InstanceLock lock(file());
        ASSERT_EQ(lock.state(), State::held);
        const char* const arguments[] = {"sleep", "60", nullptr};
        ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char* const*>(arguments), environ), 0);
    }
    const State after = InstanceLock(file()).state();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(after, State::held);
}

TEST_F(InstanceLockTest, AFileThatCannotBeMadeFailsSayingWhy) {
    // The folder's place is taken by a file.
    ASSERT_TRUE(QFile(QString::fromStdString(file().parent_path().string())).open(QIODevice::WriteOnly));
    const InstanceLock lock(file());
    EXPECT_EQ(lock.state(), State::failed);
    EXPECT_NE(lock.why().find(file().parent_path().string()), std::string::npos) << lock.why();
}

} // namespace
} // namespace quandrel
