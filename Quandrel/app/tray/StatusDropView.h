#pragma once

// Files dragged onto the tray icon go to the inbox. A drop target inside the tray icon never receives them (the
// drag search stops at the tray host's window), so a transparent window of our own lies exactly over each tray
// icon window (Qt's QSystemTrayIconSys) and takes drops of file URLs. Clicks on it act as clicks on the icon.

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QMimeData;
class QTimer;

namespace quandrel {

class StatusDropView : public QWidget {
    Q_OBJECT
public:
    using DropHandler = std::function<void(const QList<QUrl>&)>;
    using ClickHandler = std::function<void()>;
    // Where the tray icon lies on the screen (QSystemTrayIcon::geometry(): an embedded window's own idea of its
    // position is relative to the tray host).
    using GeometrySource = std::function<QRect()>;

    // The tray icon windows are recognised by this part of their class name.
    static constexpr const char* trayWindowClassName = "QSystemTrayIconSys";

    // Lays a view over every tray icon window that has none yet; a window that already has one keeps the handler
    // it was given first. Main thread.
    static void attachToTrayWindows(const DropHandler& onDrop, const ClickHandler& onClick,
                                    const GeometrySource& geometry);

    // The application's tray icon windows, recognised by their class name.
    static QWidgetList trayWindows();

    // The file URLs of a drag, in its order; web links and other data are left out.
    static QList<QUrl> fileUrls(const QMimeData* data);

    StatusDropView(QWidget* trayWindow, DropHandler onDrop, ClickHandler onClick, GeometrySource geometry);

protected:
    bool event(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followTrayWindow();

    QPointer<QWidget> m_trayWindow;
    DropHandler m_onDrop;
    ClickHandler m_onClick;
    GeometrySource m_geometry;
    QTimer* m_follow;
};

} // namespace quandrel
