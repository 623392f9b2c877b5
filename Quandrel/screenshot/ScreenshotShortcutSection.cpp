#include "Quandrel/screenshot/ScreenshotShortcutSection.h"

#include "Quandrel/screenshot/ScreenshotHotkey.h"
#include "Quandrel/screenshot/ShortcutCatcher.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quandrel {

ScreenshotShortcutSection::ScreenshotShortcutSection(SyncController& sync, ScreenshotHotkey& hotkey, QWidget* parent)
    : QWidget(parent), m_sync(sync), m_hotkey(hotkey) {
    auto* layout = new QVBoxLayout(this);

    auto* header = new QLabel(QStringLiteral("Screenshot to Bot"), this);
    QFont headerFont = header->font();
    headerFont.setWeight(QFont::DemiBold);
    header->setFont(headerFont);
    layout->addWidget(header);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Shortcut"), this));
    row->addStretch(1);
    m_value = new QLabel(this);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF());
    m_value->setFont(mono);
    m_value->setTextFormat(Qt::PlainText);
    row->addWidget(m_value);
    layout->addLayout(row);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_change = new QPushButton(this);
    m_reset = new QPushButton(QStringLiteral("Reset to ⌃⇧4"), this);
    buttons->addWidget(m_change);
    buttons->addWidget(m_reset);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* footer = new QLabel(QStringLiteral("Default is Control-Shift-4. Needs Screen Recording permission. "
                                             "Esc in the note panel discards the capture."),
                              this);
    footer->setWordWrap(true);
    footer->setForegroundRole(QPalette::PlaceholderText);
    QFont footerFont = footer->font();
    footerFont.setPointSizeF(footerFont.pointSizeF() * 0.85);
    footer->setFont(footerFont);
    layout->addWidget(footer);

    m_catcher = new ShortcutCatcher(this);
    connect(m_catcher, &ShortcutCatcher::captured, this, [this](std::uint32_t keyCode, std::uint32_t modifiers) {
        capture(keyCode, modifiers);
        setRecording(false);
    });
    connect(m_catcher, &ShortcutCatcher::cancelled, this, [this] { setRecording(false); });
    connect(m_change, &QPushButton::clicked, this, [this] { setRecording(true); });
    connect(m_reset, &QPushButton::clicked, this, [this] {
        setRecording(false);
        m_sync.resetScreenshotShortcut();
    });
    connect(&m_sync, &SyncController::changed, this, &ScreenshotShortcutSection::refresh);
    refresh();
}

void ScreenshotShortcutSection::setRecording(bool recording) {
    m_recording = recording;
    m_catcher->setActive(recording);
    refresh();
}

void ScreenshotShortcutSection::capture(std::uint32_t keyCode, std::uint32_t modifiers) {
    m_hotkey.setShortcut(keyCode, modifiers);
    // The label shows what the preferences hold now, read back, not what was pressed.
    m_sync.setScreenshotShortcutLabel(ScreenshotHotkey::label(m_hotkey.storedKeyCode(), m_hotkey.storedModifiers()));
}

void ScreenshotShortcutSection::refresh() {
    QPalette colours = palette();
    if (m_recording) {
        m_value->setText(QStringLiteral("Press a shortcut…"));
        colours.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
    } else {
        m_value->setText(m_sync.screenshotShortcutLabel());
        colours.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    }
    m_value->setPalette(colours);
    m_change->setText(m_recording ? QStringLiteral("Listening…") : QStringLiteral("Change…"));
    m_change->setEnabled(!m_recording);
}

} // namespace quandrel
