#pragma once

// The menu window's "Held for review" section: a header with the number of items and one ReviewRow per item of
// SyncController::reviewItems (the menu adds its divider below). It follows the controller's published state and
// hides itself while nothing is held.

#include "Quandrel/sync/controller/SyncController.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>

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

    // The rows in list order.
    QList<ReviewRow*> rows() const;
    QString title() const;

private:
    void rebuild();
    // The rows again for a changed m_shown.
    void relist();
    void approve(const QString& name);
    void requestDelete(const QString& name);

    QPointer<SyncController> m_controller;
    std::function<void()> m_dismiss;
    Confirm m_confirm;
    MenuSectionHeader* m_header = nullptr;
    QVBoxLayout* m_rows = nullptr;
    std::map<QString, ReviewRow*> m_rowsByName;
    std::vector<ReviewItem> m_shown;
};

} // namespace quandrel
