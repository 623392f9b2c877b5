#pragma once

// The screen steps of the screenshot flow on X11: hide the menu window, name the front application, capture a
// region with maim and ask for the note.

#include "Quandrel/screenshot/ScreenshotCapture.h"
#include "Quandrel/screenshot/ScreenshotNotePanel.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"

namespace quandrel {

class X11ScreenshotService : public ScreenshotService {
public:
    explicit X11ScreenshotService(ScreenshotCapture capture = ScreenshotCapture());

    QCoro::Task<> dismissMenuWindow() override;
    QString frontApplicationName() override;
    QCoro::Task<std::filesystem::path> capture() override;
    QCoro::Task<std::optional<QString>> askNote(std::filesystem::path capture) override;
    void cancel() override;
    void removeLeftovers() override;

    ScreenshotNotePanel& notePanel() { return m_notePanel; }

private:
    ScreenshotCapture m_capture;
    ScreenshotNotePanel m_notePanel;
};

} // namespace quandrel
