#include "Quandrel/app/menu/ReviewRow.h"

#include "Quandrel/app/menu/ClampedLabel.h"
#include "Quandrel/app/menu/ElidedLabel.h"
#include "Quandrel/app/menu/MenuStyle.h"
#include "Quandrel/app/menu/PlainButton.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

namespace quandrel {

namespace {

constexpr int verticalPadding = 5;
constexpr int spacing = 8;
constexpr int minimumGap = 4;
constexpr qreal hoverOpacity = 0.06;
const QColor destructiveRed(255, 59, 48);

} // namespace

ReviewRow::ReviewRow(ReviewItem item, std::function<void()> onApprove, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent), m_item(std::move(item)), m_onApprove(std::move(onApprove)), m_onDelete(std::move(onDelete)) {
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(MenuStyle::horizontalInset, verticalPadding, MenuStyle::horizontalInset, verticalPadding);
    row->setSpacing(spacing);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->setContentsMargins(0, 0, 0, 0);
    m_name = new ElidedLabel(QString(), this);
    m_name->setObjectName(QStringLiteral("name"));
    m_name->setFont(MenuStyle::font(MenuStyle::bodyPixelSize));
    m_reason = new ClampedLabel(2, this);
    m_reason->setObjectName(QStringLiteral("reason"));
    m_reason->setFont(MenuStyle::font(11));
    MenuStyle::setTextColour(m_reason, MenuStyle::secondary(this));
    texts->addWidget(m_name);
    texts->addWidget(m_reason);
    row->addLayout(texts, 1);
    row->addSpacing(minimumGap);

    const QFont buttonFont = MenuStyle::font(11, QFont::Medium);
    m_approve = new PlainButton(QStringLiteral("Approve"), MenuStyle::accent(this), buttonFont, this);
    m_approve->setObjectName(QStringLiteral("approve"));
    m_delete = new PlainButton(QStringLiteral("Delete"), destructiveRed, buttonFont, this);
    m_delete->setObjectName(QStringLiteral("delete"));
    row->addWidget(m_approve, 0, Qt::AlignVCenter);
    row->addWidget(m_delete, 0, Qt::AlignVCenter);
    connect(m_approve, &PlainButton::clicked, this, &ReviewRow::approve);
    connect(m_delete, &PlainButton::clicked, this, &ReviewRow::remove);

    showItem();
}

ReviewRow::~ReviewRow() = default;

void ReviewRow::setItem(const ReviewItem& item) {
    // Every publish hands each row its item again; an unchanged one must not send the list through a new layout.
    if (item == m_item) {
        return;
    }
    m_item = item;
    showItem();
}

void ReviewRow::showItem() {
    m_name->setFullText(m_item.name);
    m_reason->setText(m_item.reason);
    setToolTip(MenuStyle::plainToolTip(m_item.name));
    updateButtons();
}

void ReviewRow::setActionsEnabled(bool enabled) {
    if (m_actionsEnabled == enabled) {
        return;
    }
    m_actionsEnabled = enabled;
    m_approve->setEnabled(enabled);
    m_delete->setEnabled(enabled);
}

QMenu* ReviewRow::makeContextMenu() {
    auto* menu = new QMenu(this);
    if (m_item.remote) {
        menu->addAction(QStringLiteral("Approve"), this, &ReviewRow::approve)->setEnabled(m_actionsEnabled);
    }
    // Menus have no destructive role here; the desktop's delete icon marks the entry instead.
    menu->addAction(QIcon::fromTheme(QStringLiteral("edit-delete")), QStringLiteral("Delete"), this, &ReviewRow::remove)
        ->setEnabled(m_actionsEnabled);
    return menu;
}

void ReviewRow::approve() {
    // Checked here too: a menu opened before the approval started still offers the command.
    if (m_actionsEnabled && m_onApprove) {
        m_onApprove();
    }
}

void ReviewRow::remove() {
    if (m_actionsEnabled && m_onDelete) {
        m_onDelete();
    }
}

void ReviewRow::enterEvent(QEnterEvent* event) {
    setHovering(true);
    QWidget::enterEvent(event);
}

void ReviewRow::leaveEvent(QEvent* event) {
    setHovering(false);
    QWidget::leaveEvent(event);
}

void ReviewRow::hideEvent(QHideEvent* event) {
    // A row hidden under the pointer (Delete closes the menu) gets no leave event; it must not come back with its
    // buttons showing.
    setHovering(false);
    QWidget::hideEvent(event);
}

void ReviewRow::paintEvent(QPaintEvent*) {
    if (!m_hovering) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), MenuStyle::withOpacity(MenuStyle::primary(this), hoverOpacity));
}

void ReviewRow::contextMenuEvent(QContextMenuEvent* event) {
    // Shown without a loop of its own: a publish may delete this row, and the menu with it, while the menu is open;
    // inside exec() that deletion would pull the menu out from under its own loop.
    QMenu* menu = makeContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void ReviewRow::setHovering(bool hovering) {
    if (m_hovering == hovering) {
        return;
    }
    m_hovering = hovering;
    updateButtons();
    update();
}

void ReviewRow::updateButtons() {
    m_approve->setVisible(m_hovering && m_item.remote);
    m_delete->setVisible(m_hovering);
}

} // namespace quandrel
