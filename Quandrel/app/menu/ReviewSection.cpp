#include "Quandrel/app/menu/ReviewSection.h"

#include "Quandrel/app/menu/MenuConfirm.h"
#include "Quandrel/app/menu/MenuSectionHeader.h"
#include "Quandrel/app/menu/ReviewRow.h"

#include <QVBoxLayout>

namespace quandrel {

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
    // Rows are kept by name, so a row under the pointer stays hovered while its item stays listed.
    std::map<QString, ReviewRow*> kept;
    for (const ReviewItem& item : m_shown) {
        if (kept.contains(item.name)) {
            continue;
        }
        ReviewRow* row = nullptr;
        if (auto found = m_rowsByName.find(item.name); found != m_rowsByName.end()) {
            row = found->second;
            m_rowsByName.erase(found);
            row->setItem(item);
        } else {
            const QString name = item.name;
            row = new ReviewRow(
                item, [this, name] { approve(name); }, [this, name] { requestDelete(name); }, this);
        }
        kept.emplace(item.name, row);
    }
    for (auto& [name, row] : m_rowsByName) {
        // Later, not now: the change may come from inside one of this row's own clicks.
        row->hide();
        row->deleteLater();
    }
    m_rowsByName = std::move(kept);

    while (m_rows->count() > 0) {
        delete m_rows->takeAt(0);
    }
    for (const ReviewItem& item : m_shown) {
        ReviewRow* row = m_rowsByName.at(item.name);
        if (m_rows->indexOf(row) < 0) {
            m_rows->addWidget(row);
        }
    }
    m_header->setText(QStringLiteral("Held for review (%1)").arg(m_shown.size()));
    setVisible(!m_shown.empty());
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
