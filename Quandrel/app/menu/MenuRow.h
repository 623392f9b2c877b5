#pragma once

// A full-width command row of the menu window: the title on the left, an optional shortcut text on the right,
// a faint highlight under the pointer, and the whole rectangle clickable. With a key sequence the row also answers
// that shortcut while its window is active (and the row is visible).

#include <QAbstractButton>
#include <QKeySequence>
#include <QString>

#include <functional>
#include <optional>

class QShortcut;

namespace quandrel {

class MenuRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class Role { normal, destructive };

    MenuRow(const QString& title, std::function<void()> action, QWidget* parent = nullptr);
    MenuRow(const QString& title, std::optional<QString> shortcutText, std::optional<QKeySequence> keyEquivalent,
            Role role, std::function<void()> action, QWidget* parent = nullptr);

    // A row that answers `key` (a standard key where the desktop defines one, else `fallback`) and shows its
    // native text ("Ctrl+Q").
    static MenuRow* withKey(const QString& title, QKeySequence::StandardKey key, const QKeySequence& fallback,
                            std::function<void()> action, QWidget* parent = nullptr);

    QString title() const { return text(); }
    void setTitle(const QString& title);
    std::optional<QString> shortcutText() const { return m_shortcutText; }
    void setShortcutText(std::optional<QString> text);
    std::optional<QKeySequence> keyEquivalent() const { return m_keyEquivalent; }
    bool isHovering() const { return m_hovering; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int verticalPadding = 6;
    static constexpr int spacing = 8;
    static constexpr int shortcutPixelSize = 12;

    void setHovering(bool hovering);

    std::optional<QString> m_shortcutText;
    std::optional<QKeySequence> m_keyEquivalent;
    Role m_role = Role::normal;
    std::function<void()> m_action;
    QShortcut* m_shortcut = nullptr;
    bool m_hovering = false;
};

} // namespace quandrel
