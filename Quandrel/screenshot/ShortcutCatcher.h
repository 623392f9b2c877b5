#pragma once

// Records a shortcut: while active it watches every key press of the application (an application-wide event
// filter) and swallows it. Escape cancels; a key with Control, Alt or Super (Shift may join them) is captured;
// anything else, modifier keys alone included, is swallowed and recording goes on.

#include <QObject>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace quandrel {

class ShortcutCatcher : public QObject {
    Q_OBJECT
public:
    explicit ShortcutCatcher(QObject* parent = nullptr);
    ~ShortcutCatcher() override;

    void setActive(bool active);
    bool isActive() const { return m_active; }

    // The Carbon key code of a key press; none for a key the stored form cannot name.
    static std::optional<std::uint32_t> carbonKeyCode(const QKeyEvent& event);

Q_SIGNALS:
    void captured(std::uint32_t keyCode, std::uint32_t modifiers);
    void cancelled();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_active = false;
};

} // namespace quandrel
