#pragma once

// The menu window's "Held for review" section: a header with the number of items and one ReviewRow per item of
// SyncController::reviewItems (the menu adds its divider below). It follows the controller's published state and
// hides itself while nothing is held. A long list gets its new rows over several turns of the event loop, a slice
// at a time while the section is in sight, so that neither a publish nor the opening of the menu holds the GUI
// thread for long; rows of items that left the list go at once.

#include "Quandrel/sync/controller/SyncController.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>

class QTimer;
class QVBoxLayout;

namespace quandrel {

class MenuSectionHeader;
class ReviewRow;

class ReviewSection : public QWidget {
    Q_OBJECT
public:
    // Asks the user before a delete; calls the callback only when the user confirmed.
    using Confirm = std::function<void(const QString& name, std::function<void()> onConfirm)>;

    // `dismiss` closes the menu window; `confirm` defaults to MenuConfirm::confirmReviewDelete.
    ReviewSection(SyncController& controller, std::function<void()> dismiss, QWidget* parent = nullptr,
                  Confirm confirm = {});

    // The rows made so far, in list order: one per item once the list's last slice is built.
    QList<ReviewRow*> rows() const;
    QString title() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // True while rows of the shown list are still to be made.
    bool building() const;
    void rebuild();
    // The rows again for a changed m_shown.
    void relist();
    // Makes rows for the next items without one until a slice's time is spent, and schedules the next slice.
    void buildSlice();
    // The layout holds the made rows in list order.
    void arrange();
    void approve(const QString& name);
    void requestDelete(const QString& name);

    QPointer<SyncController> m_controller;
    std::function<void()> m_dismiss;
    Confirm m_confirm;
    MenuSectionHeader* m_header = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QTimer* m_nextSlice = nullptr;
    std::map<QString, ReviewRow*> m_rowsByName;
    std::vector<ReviewItem> m_shown;
    // Items of m_shown before this index all have their rows.
    std::size_t m_built = 0;
};

} // namespace quandrel
