#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/Unicode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace quandrel;
namespace fs = std::filesystem;

namespace {

// Every test runs against its own temporary HOME, never the developer's.
class ProgramLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) {
            m_savedHome = home;
        }
        std::string pattern = (fs::temp_directory_path() / "quandrel-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_home = pattern;
        ::setenv("HOME", m_home.c_str(), 1);
    }

    void TearDown() override {
        if (m_savedHome) {
            ::setenv("HOME", m_savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        fs::remove_all(m_home);
    }

    fs::path folder() const { return m_home / ".quandrel"; }
    fs::path logPath() const { return folder() / "quandrel.log"; }

    std::string fileContents() const {
        std::ifstream in(logPath(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    void writeFile(std::string_view contents) const {
        fs::create_directories(folder());
        std::ofstream(logPath(), std::ios::binary) << contents;
    }

    // Files other than the log left in its folder (stray temporary files).
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) {
            if (entry.path().filename() != "quandrel.log") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    fs::path m_home;
    std::optional<std::string> m_savedHome;
};

} // namespace

TEST_F(ProgramLogTest, FirstAppendCreatesTheFolderAndTheFile) {
    ASSERT_FALSE(fs::exists(folder()));
    EXPECT_EQ(logFilePath(), logPath());
    appendToLogFile("a\n");
    EXPECT_EQ(fileContents(), "a\n");
    // What the folder holds is the user's alone.
    EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
    appendToLogFile("b c\n");
    EXPECT_EQ(fileContents(), "a\nb c\n");
    EXPECT_EQ(readLogFile(), "a\nb c\n");
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ProgramLogTest, KeepsTheLast80000CharactersOfTheOldContents) {
    const std::string old = "A" + std::string(79'999, 'b');
    writeFile("0123" + old);
    appendToLogFile("xyz");
    EXPECT_EQ(fileContents(), old + "xyz"); // 80,003 characters: the new text is never cut

    appendToLogFile("");
    const std::string afterEmpty = fileContents();
    EXPECT_EQ(Unicode::graphemeCount(afterEmpty), 80'000u);
    EXPECT_EQ(afterEmpty, old.substr(3) + "xyz");
}

TEST_F(ProgramLogTest, TheCutNeverSplitsAUserPerceivedCharacter) {
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // 5 scalars
    const std::string tail(79'999, 'z');
    writeFile("x" + family + tail);
    appendToLogFile("!\n");
    EXPECT_EQ(fileContents(), family + tail + "!\n");

    // One character more and the whole cluster goes, not a part of it.
    writeFile(family + tail + "z");
    appendToLogFile("");
    EXPECT_EQ(fileContents(), tail + "z");
}

TEST_F(ProgramLogTest, ReadsPlaceholderForMissingOrBrokenFilesAndEmptyTextForAnEmptyFile) {
    EXPECT_EQ(readLogFile(), "No log yet.");
    writeFile("");
    EXPECT_EQ(readLogFile(), "");
    writeFile("ok \xc3\x28 broken\n");
    EXPECT_EQ(readLogFile(), "No log yet.");

    // A log that is not UTF-8 counts as empty: the next append replaces it with the new text alone.
    appendToLogFile("fresh\n");
    EXPECT_EQ(fileContents(), "fresh\n");

    fs::remove(logPath());
    fs::create_directory(logPath());
    EXPECT_EQ(readLogFile(), "No log yet.");
}

TEST_F(ProgramLogTest, AppendedBytesThatAreNotUtf8DoNotCostTheLogItsContents) {
    appendToLogFile("first\n");
    appendToLogFile("body \xff\xfe end\n");
    appendToLogFile("third\n");
    EXPECT_EQ(readLogFile(), "first\nbody \xef\xbf\xbd\xef\xbf\xbd end\nthird\n");
}

TEST_F(ProgramLogTest, WriteFailuresAreIgnoredAndLeaveTheOldStateInPlace) {
    // The folder cannot be made: a file stands where it should be.
    std::ofstream(folder()) << "not a folder";
    EXPECT_NO_THROW(appendToLogFile("lost\n"));
    EXPECT_EQ(readLogFile(), "No log yet.");
    fs::remove(folder());

    // The log cannot be replaced: a non-empty folder stands in its place. Nothing is left behind.
    fs::create_directories(logPath() / "inside");
    EXPECT_NO_THROW(appendToLogFile("lost\n"));
    EXPECT_TRUE(fs::is_directory(logPath() / "inside"));
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ProgramLogTest, ConcurrentAppendsLoseAndInterleaveNothing) {
    constexpr int threads = 8;
    constexpr int linesPerThread = 25;
    std::atomic<bool> readerSawPartialFile = false;
    std::atomic<bool> done = false;

    // Readers run at any time; thanks to the atomic replacement they only ever see complete lines.
    std::thread reader([&] {
        while (!done) {
            const std::string text = readLogFile();
            if (text != "No log yet." && !text.empty() && text.back() != '\n') {
                readerSawPartialFile = true;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < linesPerThread; ++i) {
                appendToLogFile("writer " + std::to_string(t) + " line " + std::to_string(i) + " ·\n");
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    done = true;
    reader.join();

    EXPECT_FALSE(readerSawPartialFile);
    std::map<int, int> nextLine; // per writer, the lines must appear once each, in that writer's order
    std::istringstream lines(fileContents());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int writer = -1;
        int index = -1;
        char tail[8] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d %7s", &writer, &index, tail), 3) << line;
        ASSERT_EQ(std::string(tail), "·") << line;
        EXPECT_EQ(index, nextLine[writer]++) << line;
        ++count;
    }
    EXPECT_EQ(count, threads * linesPerThread);
    EXPECT_TRUE(strayFiles().empty());
}
