#pragma once

// What the screenshot suites share: one application object on the offscreen platform (or on the display the
// run provides), and a throw-away HOME with the stored preferences and the runtime folder inside it.

#include <QApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace quandrel::testing {

// X key codes of a PC keyboard (evdev code + 8), as the xcb platform reports them as native scan codes.
namespace XKey {
constexpr quint32 escape = 9;
constexpr quint32 digit5 = 14;
constexpr quint32 a = 38;
constexpr quint32 control = 37;
constexpr quint32 f5 = 71;
constexpr quint32 pause = 127;
} // namespace XKey

// `offscreen` picks the widget platform without a display; the display suites pass false and use DISPLAY.
inline QApplication& qtApplication(bool offscreen = true) {
    static QApplication* application = [offscreen] {
        if (offscreen) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        static int argc = 1;
        static char name[] = "quandrel-screenshot-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *application;
}

// The names in `folder`, one level deep; empty when it does not exist.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Writes a stand-in capture tool to `tool`: a shell script running `body`. maim is called as `maim --select PATH`,
// so the path is $2.
inline QString standInTool(const std::filesystem::path& tool, const std::string& body) {
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    return QString::fromStdString(tool.string());
}

// Shell lines that write the script's process id to `pidFile` whole; with `exec`, the id stays the tool's.
inline std::string writesItsPidTo(const std::filesystem::path& pidFile) {
    const std::string path = pidFile.string();
    return "echo $$ > '" + path + ".new'\nmv '" + path + ".new' '" + path + "'\n";
}

// The id written there; 0 when there is none yet.
inline pid_t pidIn(const std::filesystem::path& pidFile) {
    std::ifstream text(pidFile);
    pid_t pid = 0;
    text >> pid;
    return pid;
}

class TemporaryHome {
public:
    TemporaryHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quandrel-shot-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        m_path = pattern;
        std::filesystem::create_directories(m_path / ".local/share");
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        ::setenv("HOME", m_path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_path / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_path / ".config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config()));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config()));
    }
    ~TemporaryHome() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path runtime() const { return m_path / "run"; }
    std::string config() const { return (m_path / ".config").string(); }

private:
    std::filesystem::path m_path;
};

} // namespace quandrel::testing
