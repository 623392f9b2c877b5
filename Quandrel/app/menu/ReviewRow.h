#pragma once

// One item held for review in the menu window: its name and reason, and, while the pointer is over the row,
// "Approve" (for items in the bucket's quarantine) and "Delete". A secondary click offers the same commands.

#include "Quandrel/sync/controller/SyncController.h"

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QHideEvent;
class QMenu;

namespace quandrel {

class ClampedLabel;
class ElidedLabel;
class PlainButton;

class ReviewRow : public QWidget {
    Q_OBJECT
public:
    ReviewRow(ReviewItem item, std::function<void()> onApprove, std::function<void()> onDelete,
              QWidget* parent = nullptr);
    ~ReviewRow() override;

    const ReviewItem& item() const { return m_item; }
    // Shows another version of the item with the same name; the hover state stays.
    void setItem(const ReviewItem& item);
    bool hovering() const { return m_hovering; }
    // Off while the item's approval runs: its commands would only queue a second one.
    void setActionsEnabled(bool enabled);
    bool actionsEnabled() const { return m_actionsEnabled; }

    // The secondary-click menu: "Approve" (remote items only), then "Delete"; both disabled while the actions are.
    // A child of the row: it goes when the row goes.
    QMenu* makeContextMenu();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void showItem();
    void setHovering(bool hovering);
    void updateButtons();
    void approve();
    void remove();

    ReviewItem m_item;
    std::function<void()> m_onApprove;
    std::function<void()> m_onDelete;
    bool m_hovering = false;
    bool m_actionsEnabled = true;
    ElidedLabel* m_name = nullptr;
    ClampedLabel* m_reason = nullptr;
    PlainButton* m_approve = nullptr;
    PlainButton* m_delete = nullptr;
};

} // namespace quandrel
