#pragma once

// Driving a real X display from the screenshot checks: xdotool for the user's hands, and waiting with the event
// loop running.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <functional>

namespace quandrel::testing {

inline void xdotool(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0) << arguments.join(' ').toStdString();
}

// Runs the event loop until `done` holds; false once `milliseconds` have passed.
inline bool eventually(const std::function<bool()>& done, int milliseconds = 15000) {
    return QTest::qWaitFor(done, milliseconds);
}

// maim's selection wants pauses between the pointer steps.
inline void dragRegion(int fromX, int fromY, int toX, int toY) {
    xdotool({"mousemove", QString::number(fromX), QString::number(fromY)});
    QTest::qWait(150);
    xdotool({"mousedown", "1"});
    QTest::qWait(150);
    xdotool({"mousemove", QString::number((fromX + toX) / 2), QString::number((fromY + toY) / 2)});
    QTest::qWait(150);
    xdotool({"mousemove", QString::number(toX), QString::number(toY)});
    QTest::qWait(150);
    xdotool({"mouseup", "1"});
}

// Escape must be held a moment for maim to see it.
inline void holdEscape() {
    xdotool({"keydown", "Escape"});
    QTest::qWait(150);
    xdotool({"keyup", "Escape"});
}

} // namespace quandrel::testing
