#pragma once

// Answers the review-delete alert the way a user would, from a timer that runs inside the alert's own event loop.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace quandrel::testing {

// Calls `answer` with the next alert as soon as one is up (checked every 10 ms).
inline void answerNextAlert(std::function<void(QMessageBox&)> answer) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer = std::move(answer)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        answer(*box);
    });
    timer->start();
}

// The alert's button with this title.
inline QAbstractButton* alertButton(QMessageBox& box, const QString& title) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

} // namespace quandrel::testing
