#pragma once

// What the screenshot suites share: one application object on the offscreen platform (or on the display the
// run provides), and a throw-away HOME with the stored preferences and the runtime folder inside it.

#include <QApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>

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
