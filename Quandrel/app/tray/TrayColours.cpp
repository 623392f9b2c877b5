/*
 * Follows the foreground colour that the X11 tray manager publishes as a property on its window.
 * The constructor resolves the screen, root window and atoms, then findManager() looks up the tray
 * selection's owner and readColours() turns its property into m_foreground. After that
 * nativeEventFilter() drives both: an announcement or the manager's destruction looks up the owner
 * again, while a property change only rereads the colours. Without a connection or a matching
 * screen nothing is installed and the colour stays empty.
 */
#include "Quandrel/app/tray/TrayColours.h"

#include "Quandrel/screenshot/X11Queries.h"

#include <QByteArray>
#include <QCoreApplication>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace quandrel {

namespace {

// xcb allocates its replies with malloc, so they must be released with free(), not delete.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Counts the roots from 0 and returns null when the display has no screen of that number.
xcb_screen_t* screenOf(xcb_connection_t* connection, int number)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; screens.rem > 0; xcb_screen_next(&screens), ++index) {
        if (index == number)
            return screens.data;
    }
    return nullptr;
}

// The screen DISPLAY names (":0.1" is screen 1); the first when it names none.
int displayScreen()
{
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    // A null name makes xcb read DISPLAY; a result of 0 means it could not be parsed.
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    return screen;
}

} // namespace

TrayColours::TrayColours(QObject* parent) : QObject(parent)
{
    m_connection = X11Queries::connection();
    if (!m_connection)
        return;
    const int number = displayScreen();
    const xcb_screen_t* screen = screenOf(m_connection, number);
    if (!screen) {
        // A null connection also tells the destructor that no event filter was installed.
        m_connection = nullptr;
        return;
    }
    m_root = screen->root;
    // The selection is per screen: on screen 1 its name ends in "_S1".
    m_selection = X11Queries::atom(m_connection, "_NET_SYSTEM_TRAY_S" + std::to_string(number));
    m_coloursAtom = X11Queries::atom(m_connection, "_NET_SYSTEM_TRAY_COLORS");
    m_managerAtom = X11Queries::atom(m_connection, "MANAGER");
    // A new tray announces itself to the root window's structure listeners.
    listenTo(m_root, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    QCoreApplication::instance()->installNativeEventFilter(this);
    findManager();
}

TrayColours::~TrayColours()
{
    if (m_connection && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayColours::listenTo(std::uint32_t window, std::uint32_t mask)
{
    // Event masks are per client: add ours to what this connection (Qt's own) already selects on the window.
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    // The window can vanish before the server answers; there is then no reply and nothing to
    // select on.
    if (!attributes)
        return;
    const std::uint32_t value = attributes->your_event_mask | mask;
    xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &value);
    xcb_flush(m_connection);
}

void TrayColours::findManager()
{
    m_manager = X11Queries::selectionOwner(m_connection, m_selection);
    // Listening starts before the colours are read, so a change made in between still arrives as
    // an event.
    if (m_manager != XCB_WINDOW_NONE)
        listenTo(m_manager, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    readColours();
}

void TrayColours::readColours()
{
    std::optional<QColor> foreground;
    // Twelve 16-bit components in 32-bit items: foreground, error, warning, success; only the first is ours.
    const std::optional<QByteArray> colours =
        m_manager == XCB_WINDOW_NONE
            ? std::nullopt
            : X11Queries::property(m_connection, m_manager, m_coloursAtom, XCB_ATOM_CARDINAL, 32);
    std::array<std::uint32_t, 3> rgb{};
    // Three 32-bit items make 12 bytes; a missing or shorter property leaves the foreground empty.
    if (colours && colours->size() >= static_cast<qsizetype>(sizeof rgb)) {
        std::memcpy(rgb.data(), colours->constData(), sizeof rgb);
        foreground = QColor::fromRgba64(static_cast<quint16>(rgb[0]), static_cast<quint16>(rgb[1]),
                                        static_cast<quint16>(rgb[2]));
    }
    // Both sides are optionals, so losing the colour is signalled too, while rereading the same
    // one is not.
    if (foreground != m_foreground) {
        m_foreground = foreground;
        Q_EMIT changed();
    }
}

bool TrayColours::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as tray announcements are: 0xa1 masked
    // gives 0x21, XCB_CLIENT_MESSAGE.
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // The second data item names the selection that was taken; announcements for other
        // selections are ignored.
        if (client->window == m_root && client->type == m_managerAtom && client->format == 32 &&
            client->data.data32[1] == m_selection)
            findManager();
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (property->window == m_manager && m_manager != XCB_WINDOW_NONE && property->atom == m_coloursAtom)
            readColours();
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        // The lookup either finds a successor or yields no window, and then readColours() clears
        // the colour.
        if (destroyed->window == m_manager && m_manager != XCB_WINDOW_NONE)
            findManager();
        break;
    }
    default:
        break;
    }
    // Qt sees every event too: its own tray tracking listens for the same ones.
    return false;
}

} // namespace quandrel
