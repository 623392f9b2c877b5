#include "Quandrel/app/menu/MenuConfirm.h"

#include "Quandrel/core/util/ProgramLog.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <chrono>

namespace quandrel::MenuConfirm {

namespace {

// The raw answers the log records, as the first and the second button of an alert number them.
constexpr int firstButtonResponse = 1000;
constexpr int secondButtonResponse = 1001;
// The level the log reports for a window that stays above normal ones (a modal panel's).
constexpr int modalPanelLevel = 8;
constexpr int normalLevel = 0;
// Linux has no activation policy; the application counts as a regular one, so it is never switched.
constexpr int regularPolicy = 0;

bool g_alertIsUp = false;

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool applicationIsActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

// The screen under the pointer, else the focused window's, else the primary one.
QScreen* screenForAlert() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
        return screen;
    }
    if (QWindow* focus = QGuiApplication::focusWindow(); focus && focus->screen()) {
        return focus->screen();
    }
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        return primary;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

// How a button answers the keyboard: Escape for the box's escape button, Return for its default one.
QString keyText(const QMessageBox& box, const QAbstractButton* button) {
    if (box.escapeButton() == button) {
        return QStringLiteral("escape");
    }
    if (box.defaultButton() == button) {
        return QStringLiteral("return");
    }
    return QStringLiteral("none");
}

class AlertFlag {
public:
    AlertFlag() { g_alertIsUp = true; }
    ~AlertFlag() { g_alertIsUp = false; }
    AlertFlag(const AlertFlag&) = delete;
    AlertFlag& operator=(const AlertFlag&) = delete;
};

} // namespace

void logLine(const QString& text) {
    appendLogLine(std::chrono::system_clock::now(), "review-delete " + text.toStdString());
}

bool alertIsUp() {
    return g_alertIsUp;
}

void confirmReviewDelete(const QString& name, std::function<void()> onConfirm) {
    logLine(QStringLiteral("scheduled name=") + name);
    QTimer::singleShot(std::chrono::milliseconds(400), qApp, [name, onConfirm = std::move(onConfirm)] {
        const bool confirmed =
            runConfirmAlert(QStringLiteral("Delete \u201C%1\u201D from review?").arg(name),
                            QStringLiteral("Removes it from quarantine. A copy in your inbox with this name goes to "
                                           "the Trash."),
                            QStringLiteral("Delete"));
        logLine(QStringLiteral("finished name=%1 confirmed=%2").arg(name, boolText(confirmed)));
        if (confirmed && onConfirm) {
            onConfirm();
        }
    });
}

bool runConfirmAlert(const QString& message, const QString& informative, const QString& confirmTitle) {
    if (g_alertIsUp) {
        logLine(QStringLiteral("skipped; another alert is already up"));
        return false;
    }
    const AlertFlag flag;

    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Quandrel"));
    // The message holds a file name from the bucket: never let it be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setInformativeText(informative);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* confirm = box.addButton(confirmTitle, QMessageBox::DestructiveRole);

    const int policy = regularPolicy;
    logLine(QStringLiteral("before-modal policy=%1 active=%2").arg(policy).arg(boolText(applicationIsActive())));

    // Escape and Return both answer Cancel; Delete has to be clicked (or reached with Tab).
    box.setEscapeButton(cancel);
    box.setDefaultButton(cancel);

    // Above other windows and modal for the whole application, as the menu that asked is already gone. Set last:
    // the box recomputes its window flags whenever its buttons or texts change.
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);

    box.show();
    if (QScreen* screen = screenForAlert()) {
        const QRect visible = screen->availableGeometry();
        const QRect frame = box.frameGeometry();
        box.move(visible.center().x() - frame.width() / 2, visible.center().y() - frame.height() / 2);
    }
    box.raise();
    box.activateWindow();
    cancel->setFocus(Qt::ActiveWindowFocusReason);
    const bool key = box.isActiveWindow();
    const int level = box.windowFlags().testFlag(Qt::WindowStaysOnTopHint) ? modalPanelLevel : normalLevel;
    const QString defaultTitle = box.defaultButton() && !box.defaultButton()->text().isEmpty()
                                     ? box.defaultButton()->text()
                                     : QStringLiteral("nil");
    logLine(QStringLiteral("ordered-front key=%1 main=%2 active=%3 level=%4 default=%5 cancelKey=%6 deleteKey=%7")
                .arg(boolText(key), boolText(key), boolText(applicationIsActive()))
                .arg(level)
                .arg(defaultTitle, keyText(box, cancel), keyText(box, confirm)));

    QElapsedTimer elapsed;
    elapsed.start();
    box.exec();
    const bool confirmed = box.clickedButton() == confirm;
    const int raw = confirmed ? secondButtonResponse : firstButtonResponse;
    logLine(QStringLiteral("runModal raw=%1 elapsed=%2s")
                .arg(raw)
                .arg(QString::asprintf("%.3f", static_cast<double>(elapsed.nsecsElapsed()) / 1e9)));
    return confirmed;
}

} // namespace quandrel::MenuConfirm
