#pragma once

// SIGTERM and SIGINT end the application the same way as "Quit Quandrel": the handler only writes a byte to a
// pipe, and the main thread, woken by it, quits the event loop (the controller then cancels the running
// driver operation).

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace quandrel {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // `quit` runs on the main thread at the first of the signals. One instance per process.
    explicit QuitSignals(std::function<void()> quit, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    std::function<void()> m_quit;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace quandrel
