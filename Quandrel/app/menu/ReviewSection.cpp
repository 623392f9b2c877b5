#include "Quandrel/app/menu/ReviewSection.h"

#include "Quandrel/app/menu/MenuConfirm.h"
#include "Quandrel/app/menu/MenuSectionHeader.h"
#include "Quandrel/app/menu/ReviewRow.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <unordered_map>

namespace quandrel {

namespace {

// A slice makes rows for this long, and at least a few rows so that a list always gets on: with the layout and
// painting of its rows that follow, one turn of the event loop stays well under the 100 ms a user notices.
constexpr qint64 sliceMilliseconds = 15;
constexpr int rowsPerSliceAtLeast = 8;

} // namespace

ReviewSection::ReviewSection(SyncController& controller, std::function<void()> dismiss, QWidget* parent,
                             Confirm confirm)
    : QWidget(parent), m_controller(&controller), m_dismiss(std::move(dismiss)), m_confirm(std::move(confirm)) {
    if (!m_confirm) {
        m_confirm = [](const QString& name, std::function<void()> onConfirm) {
            MenuConfirm::confirmReviewDelete(name, std::move(onConfirm));
        };
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header = new MenuSectionHeader(QString(), this);
    m_header->setObjectName(QStringLiteral("header"));
    column->addWidget(m_header);

    m_rows = new QVBoxLayout;
    m_rows->setContentsMargins(0, 0, 0, 6);
    m_rows->setSpacing(0);
    column->addLayout(m_rows);

    m_nextSlice = new QTimer(this);
    m_nextSlice->setSingleShot(true);
    m_nextSlice->setInterval(0);
    connect(m_nextSlice, &QTimer::timeout, this, &ReviewSection::buildSlice);

    connect(&controller, &SyncController::changed, this, &ReviewSection::rebuild);
    rebuild();
}

QList<ReviewRow*> ReviewSection::rows() const {
    QList<ReviewRow*> result;
    for (int i = 0; i < m_rows->count(); ++i) {
        if (auto* row = qobject_cast<ReviewRow*>(m_rows->itemAt(i)->widget())) {
            result.append(row);
        }
    }
    return result;
}

QString ReviewSection::title() const {
    return m_header->text();
}

bool ReviewSection::building() const {
    return m_built < m_shown.size();
}

void ReviewSection::rebuild() {
    if (!m_controller) {
        return;
    }
    std::vector<ReviewItem> items = m_controller->reviewItems();
    if (items != m_shown) {
        m_shown = std::move(items);
        relist();
    }
    for (const auto& [name, row] : m_rowsByName) {
        row->setActionsEnabled(!m_controller->approvalInFlight(name));
    }
}

void ReviewSection::relist() {
    // Rows are kept by name, so a row under the pointer stays hovered while its item stays listed; a name listed
    // twice has one row, at its first place.
    QSet<QString> listed;
    for (const ReviewItem& item : m_shown) {
        if (listed.contains(item.name)) {
            continue;
        }
        listed.insert(item.name);
        if (auto found = m_rowsByName.find(item.name); found != m_rowsByName.end()) {
            found->second->setItem(item);
        }
    }
    // The rows of items that left the list go now, however long the new list takes to build: none may be left
    // acting on an item that has gone.
    for (auto it = m_rowsByName.begin(); it != m_rowsByName.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        ReviewRow* row = it->second;
        row->setActionsEnabled(false);
        // Later, not now: the change may come from inside one of this row's own clicks.
        row->hide();
        row->deleteLater();
        it = m_rowsByName.erase(it);
    }
    m_header->setText(QStringLiteral("Held for review (%1)").arg(m_shown.size()));
    m_built = 0;
    buildSlice();
    // Shown with its first rows in place.
    setVisible(!m_shown.empty());
}

void ReviewSection::buildSlice() {
    m_nextSlice->stop();
    QElapsedTimer spent;
    spent.start();
    // A row shown in a visible section has Qt lay out the whole section at once, every row of it: the layout
    // waits until the slice's rows are all in, and then lays them out once, in the next turn.
    layout()->setEnabled(false);
    int made = 0;
    for (; m_built < m_shown.size(); ++m_built) {
        const ReviewItem& item = m_shown[m_built];
        if (m_rowsByName.contains(item.name)) {
            continue;
        }
        if (made >= rowsPerSliceAtLeast && spent.elapsed() >= sliceMilliseconds) {
            break;
        }
        const QString name = item.name;
        auto* row = new ReviewRow(
            item, [this, name] { approve(name); }, [this, name] { requestDelete(name); }, this);
        row->setActionsEnabled(!m_controller || !m_controller->approvalInFlight(name));
        // Shown now, while the layout waits; a row left to Qt would be shown in the next turn, one layout each.
        row->show();
        m_rowsByName.emplace(name, row);
        ++made;
    }
    arrange();
    layout()->setEnabled(true);
    // Out of sight (the menu window closed), the rest waits: rows made there would all be shown and laid out at
    // once when the window opens.
    if (building() && isVisible()) {
        m_nextSlice->start();
    }
}

void ReviewSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (building()) {
        m_nextSlice->start();
    }
}

void ReviewSection::arrange() {
    std::vector<ReviewRow*> order;
    order.reserve(m_shown.size());
    QSet<QString> placed;
    for (const ReviewItem& item : m_shown) {
        const auto found = m_rowsByName.find(item.name);
        if (found != m_rowsByName.end() && !placed.contains(item.name)) {
            placed.insert(item.name);
            order.push_back(found->second);
        }
    }
    bool inOrder = m_rows->count() == static_cast<int>(order.size());
    for (std::size_t index = 0; inOrder && index < order.size(); ++index) {
        inOrder = m_rows->itemAt(static_cast<int>(index))->widget() == order[index];
    }
    if (inOrder) {
        return;
    }
    // The layout's own items move, not the rows: a widget added again to a layout has Qt search the section's
    // whole layout for it first, once per row.
    std::unordered_map<QWidget*, QLayoutItem*> items;
    while (m_rows->count() > 0) {
        QLayoutItem* item = m_rows->takeAt(m_rows->count() - 1);
        items.emplace(item->widget(), item);
    }
    for (ReviewRow* row : order) {
        if (auto found = items.find(row); found != items.end()) {
            m_rows->addItem(found->second);
            items.erase(found);
        } else {
            m_rows->addWidget(row);
        }
    }
    // What is left belonged to rows that have gone.
    for (const auto& [row, item] : items) {
        delete item;
    }
}

void ReviewSection::approve(const QString& name) {
    if (m_controller) {
        m_controller->approveReviewItem(name);
    }
}

void ReviewSection::requestDelete(const QString& name) {
    if (m_dismiss) {
        m_dismiss();
    }
    QPointer<SyncController> controller = m_controller;
    m_confirm(name, [controller, name] {
        if (controller) {
            controller->deleteReviewItem(name);
        }
    });
}

} // namespace quandrel
