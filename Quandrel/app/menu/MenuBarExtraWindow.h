#pragma once

// The window the tray icon opens: a frameless 300-pixel column holding the menu (MenuBarView). Its class name
// contains "MenuBarExtra", which is how the screenshot flow recognises and hides it.

#include "Quandrel/app/menu/MenuHooks.h"

#include <QRect>
#include <QWidget>

namespace quandrel {

class SyncController;
class MenuBarView;

class MenuBarExtraWindow : public QWidget {
    Q_OBJECT
public:
    MenuBarExtraWindow(SyncController& controller, MenuHooks hooks, QWidget* parent = nullptr);
    ~MenuBarExtraWindow() override;

    // Shows the popup under the tray icon's geometry (near the pointer when `trayIconGeometry` is empty),
    // or hides it when it is showing.
    void toggleAt(const QRect& trayIconGeometry);
    // Shows the popup there, or raises it when it is showing; unlike a click, also just after it closed.
    void openAt(const QRect& trayIconGeometry);
    // Without a system tray: a normal top-level window with a frame. A screenshot flow that hides it shows it
    // again when it ends, unless the user has closed it.
    void showAsTopLevel();
    // Hides the popup (the menu's own dismiss).
    void dismiss();

    MenuBarView* view() const;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fitToContent();

    class Private;
    Private* d;
};

} // namespace quandrel
