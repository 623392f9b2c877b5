#pragma once

// The colour an XEmbed tray asks its icons to draw in: the foreground of `_NET_SYSTEM_TRAY_COLORS` on the tray
// manager's window (set by panels such as xfce4-panel and MATE's, which know their own background). Followed
// as the panel changes it and as trays come and go; none where the session is not X11, holds no tray, or the
// tray does not say.

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QObject>

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace quandrel {

class TrayColours : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayColours(QObject* parent = nullptr);
    ~TrayColours() override;

    std::optional<QColor> foreground() const { return m_foreground; }

Q_SIGNALS:
    void changed();

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // Finds the tray manager again, watches it, and reads its colours.
    void findManager();
    void readColours();
    void listenTo(std::uint32_t window, std::uint32_t mask);

    xcb_connection_t* m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::uint32_t m_selection = 0;
    std::uint32_t m_coloursAtom = 0;
    std::uint32_t m_managerAtom = 0;
    std::uint32_t m_manager = 0;
    std::optional<QColor> m_foreground;
};

} // namespace quandrel
