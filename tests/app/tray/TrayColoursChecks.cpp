// The panel's icon colour on a real X server (a desktop session with trayer as the XEmbed tray): read from the
// tray manager's `_NET_SYSTEM_TRAY_COLORS`, followed as it changes and as another tray takes over. A second X
// connection plays the panel.

#include "Quandrel/app/tray/TrayColours.h"
#include "Quandrel/screenshot/X11Queries.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace quandrel::testing {
namespace {

// The panel's side: its own connection, so everything it does reaches the application as X events.
class Panel {
public:
    Panel() : m_connection(xcb_connect(nullptr, &m_screen))
    {
        if (xcb_connection_has_error(m_connection))
            throw std::runtime_error("no X display");
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int index = 0; index < m_screen; ++index)
            xcb_screen_next(&screens);
        m_root = screens.data->root;
        m_selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(m_screen));
        m_colours = atom("_NET_SYSTEM_TRAY_COLORS");
    }
    ~Panel() { xcb_disconnect(m_connection); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    xcb_window_t trayOwner() { return X11Queries::selectionOwner(m_connection, m_selection); }

    // Foreground first, then error, warning and success: 16-bit components, as panels write them.
    void setForeground(xcb_window_t window, std::uint16_t red, std::uint16_t green, std::uint16_t blue)
    {
        const std::array<std::uint32_t, 12> values{red, green, blue, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, m_colours, XCB_ATOM_CARDINAL, 32,
                            values.size(), values.data());
        xcb_flush(m_connection);
    }

    void removeColours(xcb_window_t window)
    {
        xcb_delete_property(m_connection, window, m_colours);
        xcb_flush(m_connection);
    }

    // A tray of this panel's own: it takes the selection and announces itself the way the tray protocol says.
    xcb_window_t becomeTheTray()
    {
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(m_connection, window, m_selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = m_root;
        message.type = atom("MANAGER");
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = m_selection;
        message.data.data32[2] = window;
        xcb_send_event(m_connection, 0, m_root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(m_connection);
        return window;
    }

    void destroy(xcb_window_t window)
    {
        xcb_destroy_window(m_connection, window);
        xcb_flush(m_connection);
    }

private:
    xcb_atom_t atom(const std::string& name) { return X11Queries::atom(m_connection, name); }

    int m_screen = 0;
    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_selection = XCB_ATOM_NONE;
    xcb_atom_t m_colours = XCB_ATOM_NONE;
};

bool eventually(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 15000);
}

TEST(TrayColours, FollowThePanelsForegroundAndTheTrayThatHoldsTheSelection)
{
    Panel panel;
    ASSERT_TRUE(eventually([&] { return panel.trayOwner() != XCB_WINDOW_NONE; })) << "trayer holds no tray";
    const xcb_window_t trayer = panel.trayOwner();

    TrayColours colours;
    QSignalSpy changed(&colours, &TrayColours::changed);
    EXPECT_EQ(colours.foreground(), std::nullopt) << "trayer says no colour of its own";

    panel.setForeground(trayer, 0xffff, 0xffff, 0xffff);
    ASSERT_TRUE(eventually([&] { return colours.foreground() == QColor(Qt::white); }));
    EXPECT_EQ(changed.count(), 1);

    // A panel that changes its theme sets the property again.
    panel.setForeground(trayer, 0x2020, 0x4040, 0x8080);
    ASSERT_TRUE(eventually([&] { return colours.foreground() == QColor(0x20, 0x40, 0x80); }));

    // Another tray takes the selection: its colours count, and trayer's later changes do not.
    const xcb_window_t other = panel.becomeTheTray();
    panel.setForeground(other, 0, 0, 0);
    ASSERT_TRUE(eventually([&] { return colours.foreground() == QColor(Qt::black); }));
    panel.setForeground(trayer, 0xffff, 0, 0);
    panel.removeColours(other);
    ASSERT_TRUE(eventually([&] { return colours.foreground() == std::nullopt; }))
        << "the new tray said no colour once its property went";

    // The tray ends: no colour, and again once a tray is back.
    panel.setForeground(other, 0xffff, 0xffff, 0);
    ASSERT_TRUE(eventually([&] { return colours.foreground() == QColor(Qt::yellow); }));
    panel.destroy(other);
    ASSERT_TRUE(eventually([&] { return colours.foreground() == std::nullopt; }));
}

} // namespace
} // namespace quandrel::testing

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The real X server of the session, whatever the suite's environment asks of other tests.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
