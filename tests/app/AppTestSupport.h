#pragma once

// What the application's tests share: one offscreen QApplication for the process, created on first use, and a
// temporary HOME (the program log goes to ~/.quandrel), so no test touches the developer's home.

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>

namespace quandrel::test {

inline QApplication& application()
{
    static QTemporaryDir home;
    static QApplication* app = [] {
        ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
        if (!std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "quandrel-app-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

} // namespace quandrel::test
