#pragma once

// The windows that open by id ("settings", "log"): one window per id, made on the first request and brought
// forward on later ones. Whoever supplies a window registers its scene here; the menu opens it by id.

#include <QHash>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

namespace quandrel {

class WindowRegistry {
public:
    struct Scene {
        QString title;
        QSize defaultSize; // for a window that does not size itself
        // Makes the window's widget (without parent); the registry owns it from then on.
        std::function<QWidget*()> make;
    };

    WindowRegistry() = default;
    ~WindowRegistry();
    WindowRegistry(const WindowRegistry&) = delete;
    WindowRegistry& operator=(const WindowRegistry&) = delete;

    // A later registration for the same id replaces the scene; an open window stays as it is.
    void registerScene(const QString& id, Scene scene);
    bool hasScene(const QString& id) const;

    // Shows the window of `id`, making it first when none exists, and raises it. Returns the window, or null
    // when no scene is registered for the id.
    QWidget* show(const QString& id);

    // The window of `id` when it has been made and still exists.
    QWidget* window(const QString& id) const;

private:
    QHash<QString, Scene> m_scenes;
    QHash<QString, QPointer<QWidget>> m_windows;
};

} // namespace quandrel
