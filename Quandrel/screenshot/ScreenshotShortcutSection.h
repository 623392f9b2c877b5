#pragma once

// The settings window's "Screenshot to Bot" section: shows the stored shortcut, records a new one and resets it
// to Control-Shift-4. Recording ends when the section hides with its window, for whatever reason: the key filter
// must not outlive what the user can see.

#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;

namespace quandrel {

class ScreenshotHotkey;
class ShortcutCatcher;
class SyncController;

class ScreenshotShortcutSection : public QWidget {
    Q_OBJECT
public:
    ScreenshotShortcutSection(SyncController& sync, ScreenshotHotkey& hotkey, QWidget* parent = nullptr);

    bool isRecording() const { return m_recording; }
    QLabel* valueLabel() const { return m_value; }
    QPushButton* changeButton() const { return m_change; }
    QPushButton* resetButton() const { return m_reset; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void setRecording(bool recording);
    void capture(std::uint32_t keyCode, std::uint32_t modifiers);
    void refresh();

    SyncController& m_sync;
    ScreenshotHotkey& m_hotkey;
    ShortcutCatcher* m_catcher = nullptr;
    bool m_recording = false;
    QLabel* m_value = nullptr;
    QPushButton* m_change = nullptr;
    QPushButton* m_reset = nullptr;
};

} // namespace quandrel
