#pragma once

// Connects the desktop's entry points to the controller: links and files opened with the application (the
// second start's arguments, org.freedesktop.Application.Open), files sent from the file manager
// (SendToQuandrel) and the request to show the window (Activate). Every hand-over runs as a task on the main
// thread; the handlers hold the controller weakly, so a hand-over after it is gone does nothing.

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <functional>

namespace quandrel {

class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(const QList<QUrl>&)> open;        // SyncController::open
        std::function<void(const QList<QUrl>&)> sendToInbox; // SyncController::sendToInbox
        std::function<void()> activate;                      // show the window
    };

    // The desktop action "Send to Quandrel", reachable through ActivateAction.
    static constexpr const char* sendAction = "send-to-quandrel";

    explicit AppDelegate(Handlers handlers, QObject* parent = nullptr);

    // Links of the scheme "quandrel" and file URLs, in the order given; anything else is left out with a line
    // in the program log.
    void open(const QStringList& uris);
    // When every text is a file URL they are the URLs, else every text is a file path. An empty list still
    // reaches the controller (it then only makes sure the inbox exists).
    void sendToQuandrel(const QStringList& texts);
    // Files dropped on the tray icon: one hand-over for the drop.
    void sendToInbox(const QList<QUrl>& urls);
    void activate();
    // "send-to-quandrel" with a list of texts behaves as sendToQuandrel; other actions are logged and ignored.
    void activateAction(const QString& name, const QVariantList& parameter);

    static QList<QUrl> urlsFromSentTexts(const QStringList& texts);

private:
    Handlers m_handlers;
};

} // namespace quandrel
