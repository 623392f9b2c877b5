#include "Quandrel/app/windows/WindowRegistry.h"

namespace quandrel {

WindowRegistry::~WindowRegistry()
{
    for (const QPointer<QWidget>& window : std::as_const(m_windows))
        delete window.data();
}

void WindowRegistry::registerScene(const QString& id, Scene scene)
{
    m_scenes.insert(id, std::move(scene));
}

bool WindowRegistry::hasScene(const QString& id) const
{
    return m_scenes.contains(id);
}

QWidget* WindowRegistry::show(const QString& id)
{
    QWidget* window = this->window(id);
    if (!window) {
        const auto scene = m_scenes.constFind(id);
        if (scene == m_scenes.cend() || !scene->make)
            return nullptr;
        window = scene->make();
        if (!window)
            return nullptr;
        // Closing hides the window and keeps it, so the next request brings back the same one.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(scene->title);
        // A window that sized itself to its content (the settings form) keeps that size.
        if (scene->defaultSize.isValid() && !window->testAttribute(Qt::WA_Resized))
            window->resize(scene->defaultSize);
        m_windows.insert(id, window);
    }
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QWidget* WindowRegistry::window(const QString& id) const
{
    return m_windows.value(id).data();
}

} // namespace quandrel
