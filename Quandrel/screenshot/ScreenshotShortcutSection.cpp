/*
 * Lays out the shortcut settings and moves them between showing and recording. The Change button
 * starts the catcher; a captured combination goes to the hotkey, which stores and registers it,
 * and its label then goes to the controller. Escape, a reset or hiding the section ends recording
 * without a capture. The controller holds the displayed label, and refresh() redraws from it and
 * the recording flag, so those two decide what the row shows.
 */
#include "Quandrel/screenshot/ScreenshotShortcutSection.h"

#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/screenshot/ScreenshotHotkey.h"
#include "Quandrel/screenshot/ShortcutCatcher.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quandrel {

namespace {

// The look of the settings window's grouped form: a header, a rounded box of rows and a caption below.
constexpr int rowPadding = 12;

// Makes the header and the footer. The side margins equal the box's inner padding, which lines
// their text up with the rows.
QLabel* secondaryLabel(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setContentsMargins(rowPadding, 0, rowPadding, 0);
    return label;
}

} // namespace

ScreenshotShortcutSection::ScreenshotShortcutSection(SyncController& sync, ScreenshotHotkey& hotkey, QWidget* parent)
    : QWidget(parent), m_sync(sync), m_hotkey(hotkey) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(secondaryLabel(QStringLiteral("Screenshot to Bot"), 12, QFont::DemiBold, this));

    auto* box = new QFrame(this);
    // QLabel is a QFrame as well, so the style names this one object; a plain QFrame rule would
    // also draw a border around the labels inside the box.
    box->setObjectName(QStringLiteral("group"));
    box->setStyleSheet(QStringLiteral("QFrame#group { background: palette(base); border: 1px solid "
                                      "palette(midlight); border-radius: 8px; }"));
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(rowPadding, 8, rowPadding, 8);
    rows->setSpacing(8);

    auto* row = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Shortcut"), box);
    title->setTextFormat(Qt::PlainText);
    row->addWidget(title);
    row->addStretch(1);
    m_value = new QLabel(box);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    m_value->setFont(mono);
    m_value->setTextFormat(Qt::PlainText);
    row->addWidget(m_value);
    rows->addLayout(row);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Created without text: refresh() at the end of the constructor sets it, as it does after each
    // switch of state.
    m_change = new QPushButton(box);
    // The button's text follows the default constants, but the footer below spells the default
    // out, so a new default needs both changed.
    m_reset = new QPushButton(QStringLiteral("Reset to ") + ScreenshotHotkey::label(ScreenshotHotkey::defaultKeyCode,
                                                                                    ScreenshotHotkey::defaultModifiers),
                              box);
    buttons->addWidget(m_change);
    buttons->addWidget(m_reset);
    buttons->addStretch(1);
    rows->addLayout(buttons);
    layout->addWidget(box);

    // The permission sentence only where the desktop has such a permission.
    QString footer = QStringLiteral("Default is Control-Shift-4. ");
    if (!DesktopWords::screenRecordingNeeded.empty()) {
        footer += QString::fromUtf8(DesktopWords::screenRecordingNeeded) + u' ';
    }
    footer += QStringLiteral("Esc in the note panel discards the capture.");
    layout->addWidget(secondaryLabel(footer, 11, QFont::Normal, this));

    m_catcher = new ShortcutCatcher(this);
    connect(m_catcher, &ShortcutCatcher::captured, this, [this](std::uint32_t keyCode, std::uint32_t modifiers) {
        // The capture comes before recording ends, so that the refresh in setRecording() already
        // finds the new label instead of briefly showing the old one.
        capture(keyCode, modifiers);
        setRecording(false);
    });
    connect(m_catcher, &ShortcutCatcher::cancelled, this, [this] { setRecording(false); });
    connect(m_change, &QPushButton::clicked, this, [this] { setRecording(true); });
    connect(m_reset, &QPushButton::clicked, this, [this] {
        // Recording ends first, so the catcher does not go on swallowing keys after the reset.
        setRecording(false);
        m_sync.resetScreenshotShortcut();
    });
    // The label can also change from outside this section; the controller's signal keeps the row
    // current.
    connect(&m_sync, &SyncController::changed, this, &ScreenshotShortcutSection::refresh);
    refresh();
}

// The single place where the flag, the catcher and the display change together. After a capture or
// Escape the catcher has already switched itself off, and switching it off again changes nothing.
// The flag is set first because refresh() reads it.
void ScreenshotShortcutSection::setRecording(bool recording) {
    m_recording = recording;
    m_catcher->setActive(recording);
    refresh();
}

void ScreenshotShortcutSection::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Closed, hidden or minimised: nothing is stored, and keys reach the application again.
    if (m_recording) {
        setRecording(false);
    }
}

void ScreenshotShortcutSection::capture(std::uint32_t keyCode, std::uint32_t modifiers) {
    // Stores both values and grabs the combination. A grab that fails is not reported here, so the
    // label can name a shortcut that does not fire.
    m_hotkey.setShortcut(keyCode, modifiers);
    // The label shows what the preferences hold now, read back, not what was pressed.
    m_sync.setScreenshotShortcutLabel(ScreenshotHotkey::label(m_hotkey.storedKeyCode(), m_hotkey.storedModifiers()));
}

void ScreenshotShortcutSection::refresh() {
    // The colours start from the section's own palette, not the label's, so the highlight of a
    // recording does not stick.
    QPalette colours = palette();
    // A controller change during recording keeps the prompt: the stored label returns once the
    // flag is cleared.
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
