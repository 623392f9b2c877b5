/*
 * Implements a clickable, self-painted text row on top of QAbstractButton. A mouse click and the
 * optional window shortcut both end in the same stored action. The size hint and the painting use
 * the same fonts, insets and spacing, so those measurements have to change together. Hover state
 * comes from enter, leave and hide events and affects only the background.
 */
#include "Quandrel/app/menu/MenuRow.h"

#include "Quandrel/app/menu/MenuStyle.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QShortcut>

namespace quandrel {

MenuRow::MenuRow(const QString& title, std::function<void()> action, QWidget* parent)
    : MenuRow(title, std::nullopt, std::nullopt, Role::normal, std::move(action), parent)
{
}

// An empty action is accepted and leaves the row inert. The displayed shortcut text and the key
// that triggers the row are independent: either may be given without the other.
MenuRow::MenuRow(const QString& title, std::optional<QString> shortcutText, std::optional<QKeySequence> keyEquivalent,
                 Role role, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , m_shortcutText(std::move(shortcutText))
    , m_keyEquivalent(std::move(keyEquivalent))
    , m_role(role)
    , m_action(std::move(action))
{
    setText(title);
    setFont(MenuStyle::font(MenuStyle::bodyPixelSize));
    // Clicking a row leaves keyboard focus where it was, and Tab skips the row.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
    // The shortcut calls the action directly instead of going through click(), so a key press does
    // not emit clicked(). The row is the shortcut's parent and deletes it.
    if (m_keyEquivalent && !m_keyEquivalent->isEmpty()) {
        // A window shortcut of a hidden row does not fire, so the pairing form's and the column's rows with the
        // same key never compete.
        m_shortcut = new QShortcut(*m_keyEquivalent, this, this, [this] {
            if (m_action)
                m_action();
        });
        m_shortcut->setContext(Qt::WindowShortcut);
    }
}

MenuRow* MenuRow::withKey(const QString& title, QKeySequence::StandardKey key, const QKeySequence& fallback,
                          std::function<void()> action, QWidget* parent)
{
    // A standard key without a binding on this platform gives an empty sequence, which selects the
    // fallback.
    QKeySequence sequence(key);
    if (sequence.isEmpty())
        sequence = fallback;
    return new MenuRow(title, sequence.toString(QKeySequence::NativeText), sequence, Role::normal, std::move(action),
                       parent);
}

void MenuRow::setTitle(const QString& title)
{
    if (title == text())
        return;
    setText(title);
    updateGeometry();
    update();
}

// Changes only the displayed text; the key that triggers the row stays as constructed.
void MenuRow::setShortcutText(std::optional<QString> text)
{
    if (text == m_shortcutText)
        return;
    m_shortcutText = std::move(text);
    // The shortcut text counts towards the width in sizeHint(), so the layout has to ask again.
    updateGeometry();
    update();
}

QSize MenuRow::sizeHint() const
{
    const QFontMetrics titleMetrics(font());
    const QFontMetrics shortcutMetrics(MenuStyle::font(shortcutPixelSize));
    int width = 2 * MenuStyle::horizontalInset + titleMetrics.horizontalAdvance(text());
    if (m_shortcutText)
        width += spacing + shortcutMetrics.horizontalAdvance(*m_shortcutText);
    // The taller font decides: heights of 17 and 15 give 17 + 2 * 6 = 29 pixels.
    return {width, std::max(titleMetrics.height(), shortcutMetrics.height()) + 2 * verticalPadding};
}

QSize MenuRow::minimumSizeHint() const
{
    // Zero width lets a layout squeeze the row below its text; paintEvent() then shortens the
    // title.
    return {0, sizeHint().height()};
}

void MenuRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_hovering)
        painter.fillRect(rect(), MenuStyle::withOpacity(MenuStyle::primary(this), 0.07));

    const QRect content = rect().adjusted(MenuStyle::horizontalInset, verticalPadding, -MenuStyle::horizontalInset,
                                          -verticalPadding);
    int titleRight = content.right();
    if (m_shortcutText) {
        const QFont shortcutFont = MenuStyle::font(shortcutPixelSize);
        const int shortcutWidth = QFontMetrics(shortcutFont).horizontalAdvance(*m_shortcutText);
        painter.setFont(shortcutFont);
        painter.setPen(MenuStyle::tertiary(this));
        painter.drawText(content, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, *m_shortcutText);
        // The title stops short of the shortcut: with a right edge of 280 and a shortcut 40 wide,
        // it ends at 280 - 40 - 8 = 232.
        titleRight = content.right() - shortcutWidth - spacing;
    }
    painter.setFont(font());
    painter.setPen(m_role == Role::destructive ? QColor(Qt::red) : MenuStyle::primary(this));
    QRect titleRect = content;
    titleRect.setRight(titleRight);
    // Only the painted copy is shortened; text() keeps the full title.
    const QString title = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, titleRect.width());
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
}

void MenuRow::enterEvent(QEnterEvent* event)
{
    setHovering(true);
    QAbstractButton::enterEvent(event);
}

void MenuRow::leaveEvent(QEvent* event)
{
    setHovering(false);
    QAbstractButton::leaveEvent(event);
}

void MenuRow::hideEvent(QHideEvent* event)
{
    // A row hidden under the pointer (the menu closing) gets no leave event; it must not come back highlighted.
    setHovering(false);
    QAbstractButton::hideEvent(event);
}

void MenuRow::setHovering(bool hovering)
{
    // Repaints only on a real change, so hiding a row that is not highlighted costs nothing.
    if (hovering == m_hovering)
        return;
    m_hovering = hovering;
    update();
}

} // namespace quandrel
