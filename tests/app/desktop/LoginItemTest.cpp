// Opening at login through the XDG autostart entry, in a real temporary folder.

#include "sync/Fixtures.h"

#include "Quandrel/app/desktop/LoginItem.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quandrel::testing {
namespace {

class LoginItemTest : public ::testing::Test {
protected:
    // Nothing in the fixture creates config/autostart, so the first test passes only if enabling
    // also makes the folders on the way to the entry.
    std::filesystem::path folder() const { return m_dir.path() / "config" / "autostart"; }
    std::filesystem::path entry() const { return folder() / "app.quandrel.mac.desktop"; }
    TempDir m_dir;
};

TEST_F(LoginItemTest, EnablingWritesAnEntryThatStartsTheProgramAndDisablingRemovesIt) {
    LoginItem item(folder(), QStringLiteral("/opt/Quandrel App/bin/quandrel"));
    EXPECT_FALSE(item.isEnabled());

    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    const std::string text = readFile(entry());
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    // Each expected text has a newline on both sides, so it matches a whole line and not part of a
    // longer one. The path holds a space, which is why the Exec value is expected in quotes.
    for (const char* line : {"\nType=Application\n", "\nName=Quandrel\n", "\nExec=\"/opt/Quandrel App/bin/quandrel\"\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    }

    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled()) << "enabling twice keeps one entry";

    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(entry()));
    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled()) << "disabling without an entry is no error";
}

TEST_F(LoginItemTest, AnEntryMarkedHiddenCountsAsOff) {
    // Only Hidden=true inside the [Desktop Entry] group turns the entry off. Spaces around the
    // equals sign don't matter, while the same key in a later group or behind a # has no effect.
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=quandrel\n", true},
        {"[Desktop Entry]\nType=Application\nHidden=true\nExec=quandrel\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=quandrel\n[Desktop Action x]\nHidden=true\n", true},
        {"# Hidden=true\n[Desktop Entry]\nExec=quandrel\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(entry(), c.text);
        EXPECT_EQ(LoginItem(folder(), QStringLiteral("quandrel")).isEnabled(), c.enabled);
    }
}

TEST_F(LoginItemTest, AFolderThatCannotBeWrittenFailsWithTheReasonAndStaysOff) {
    // A file where the autostart folder should be: no user, root included, can write below it.
    writeFile(folder(), "not a folder");
    LoginItem item(folder(), QStringLiteral("quandrel"));
    try {
        item.setEnabled(true);
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(entry().string()), std::string::npos) << error.what();
    }
    EXPECT_FALSE(item.isEnabled());
}

// Two layers of escaping add up. A quote, dollar or backtick gets a backslash for the quoted
// argument, and that backslash is doubled for the string value, so a"b becomes a\\"b. A single
// backslash therefore ends up as four. A percent sign is doubled, since a single one starts a
// field code.
TEST_F(LoginItemTest, TheExecValueQuotesAndEscapesWhatTheSpecificationReserves) {
    const struct {
        const char* path;
        const char* value;
    } cases[] = {
        {"/usr/bin/quandrel", "/usr/bin/quandrel"},
        {"/home/me/My Apps/quandrel", "\"/home/me/My Apps/quandrel\""},
        {"/tmp/a\"b/quandrel", "\"/tmp/a\\\\\"b/quandrel\""},
        {"/tmp/a$b`c/quandrel", "\"/tmp/a\\\\$b\\\\`c/quandrel\""},
        {"/tmp/back\\slash/quandrel", "\"/tmp/back\\\\\\\\slash/quandrel\""},
        {"/tmp/100%/quandrel", "\"/tmp/100%%/quandrel\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LoginItem::execValue(QString::fromUtf8(c.path)), QString::fromUtf8(c.value));
    }
}

TEST_F(LoginItemTest, TheDefaultFolderFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because the pointer from getenv may no longer be valid after setenv. An
    // unset variable stays distinct from an empty one, so the end of the test can restore either
    // state.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (m_dir.path() / "config").c_str(), 1);
    // EXPECT and not ASSERT: a failure must still reach the restoring code below, or later tests
    // would run with the changed variable.
    EXPECT_EQ(LoginItem::defaultAutostartFolder(), folder());
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

} // namespace
} // namespace quandrel::testing
