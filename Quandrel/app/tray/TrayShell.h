#pragma once

// The tray icon and the way to the menu window: a click on the icon opens or closes the window under it. When
// the session has no system tray at start (GNOME without a tray extension), the application says so once and
// shows the window as a normal top-level window instead, at start and at every Activate, so the user can still
// pair and use it; syncing goes on either way.

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

#include <functional>

class QSystemTrayIcon;

namespace quandrel {

class TrayShell : public QObject {
    Q_OBJECT
public:
    // What the shell needs of the menu window (MenuBarExtraWindow).
    struct MenuWindow {
        std::function<void(const QRect& trayGeometry)> toggleAt;
        // Opens the window under the icon, or keeps it open; never closes it.
        std::function<void(const QRect& trayGeometry)> openAt;
        std::function<void()> showAsTopLevel;
    };

    struct Options {
        bool trayAvailable = false;      // QSystemTrayIcon::isSystemTrayAvailable() at start
        std::function<QIcon()> icon;     // the glyph of the current state
        std::function<QString()> toolTip;
        MenuWindow menu;
        std::function<void(const QString&)> say; // stderr and the program log
    };

    static const QString noTrayMessage;

    explicit TrayShell(Options options, QObject* parent = nullptr);
    ~TrayShell() override;

    // Shows the tray icon, or, without a tray, says so and shows the window.
    void start();
    // The icon and tool tip again, after the controller changed.
    void refresh();
    // A second start without arguments: bring the window up (it stays up when it already is), also when it has
    // only just closed.
    void activate();
    // A click on the icon (or on the drop view over it).
    void toggle();

    bool hasTray() const { return m_options.trayAvailable; }
    QRect trayGeometry() const;
    QSystemTrayIcon* trayIcon() const { return m_tray; }

protected:
    // A theme change draws the icon again: its default tint is the palette's.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Options m_options;
    QSystemTrayIcon* m_tray = nullptr;
};

} // namespace quandrel
