/*
 * Builds and paints the note card and keeps its text within the limit. Every edit passes through
 * noteChanged(), which cuts an overlong note in the editor and updates the counter. Sending cleans
 * the text once more and hands it to the send callback, while Escape runs the cancel callback. The
 * card does not close itself; that is left to whoever supplied the callbacks. Lengths are counted
 * in graphemes, not in QString's UTF-16 units.
 */
#include "Quandrel/screenshot/ScreenshotNoteView.h"

#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/screenshot/NoteEditor.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextCursor>
#include <QVBoxLayout>

namespace quandrel {

namespace {

constexpr int thumbnailSide = 72;

// The capture scaled to fill a 72-point square with rounded corners; a faint fill when it cannot be read.
class Thumbnail : public QWidget {
public:
    Thumbnail(const std::filesystem::path& file, QWidget* parent) : QWidget(parent) {
        setFixedSize(thumbnailSide, thumbnailSide);
        QImageReader reader(QString::fromStdString(file.string()));
        // The size is asked for before decoding. If the reader cannot tell it, no scaled size is
        // set and the image is decoded as it is.
        const QSize size = reader.size();
        if (size.isValid() && !size.isEmpty()) {
            // Decode only what the square needs; a full-screen capture is large.
            const qreal ratio = devicePixelRatioF();
            // The target is in device pixels and covers the square: a 1920 by 1080 capture at
            // ratio 2 is decoded to 256 by 144, whose shorter side fills 72 points.
            const QSize target = size.scaled(QSize(thumbnailSide, thumbnailSide) * ratio, Qt::KeepAspectRatioByExpanding);
            reader.setScaledSize(target);
        }
        m_image = QPixmap::fromImageReader(&reader);
        // With the ratio set, 256 by 144 pixels count as 128 by 72 points when painting.
        m_image.setDevicePixelRatio(devicePixelRatioF());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        painter.setClipPath(clip);
        if (m_image.isNull()) {
            QColor fill = palette().color(QPalette::PlaceholderText);
            fill.setAlphaF(0.15f);
            painter.fillPath(clip, fill);
            return;
        }
        const QSizeF shown = m_image.deviceIndependentSize().scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
        // The overhang is split evenly and cut off by the clip: an image 128 points wide starts at
        // (72 - 128) / 2 = -28, so 28 points are lost on either side.
        const QRectF target(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
        painter.drawPixmap(target, m_image, QRectF(QPointF(0, 0), m_image.size()));
    }

private:
    QPixmap m_image;
};

QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Only the pair is replaced; a carriage return on its own stays in the text.
QString replaceCrLf(const QString& text) {
    QString result = text;
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return result;
}

// Cutting by grapheme rather than by UTF-16 unit keeps a character made of several code points
// whole.
QString firstCharacters(const QString& text, std::size_t count) {
    return QString::fromStdString(Unicode::prefixGraphemes(text.toStdString(), count));
}

} // namespace

// Either callback may be empty; send() and cancel() check before calling. The thumbnail is read
// here, so a change to the file later does not show.
ScreenshotNoteView::ScreenshotNoteView(const std::filesystem::path& imageFile,
                                       std::function<void(const QString&)> onSend, std::function<void()> onCancel,
                                       QWidget* parent)
    : QWidget(parent), m_onSend(std::move(onSend)), m_onCancel(std::move(onCancel)) {
    setFixedWidth(420);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    row->setAlignment(Qt::AlignTop);

    row->addWidget(new Thumbnail(imageFile, this), 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Screenshot to Bot"), this);
    title->setFont(pixelFont(font(), 13, QFont::DemiBold));
    column->addWidget(title);

    m_editor = new NoteEditor(this);
    m_editor->setMinimumHeight(64);
    m_editor->setMaximumHeight(88);
    m_editor->setAccessibleName(QStringLiteral("Note"));
    column->addWidget(m_editor);

    auto* footer = new QHBoxLayout;
    auto* hint = new QLabel(QStringLiteral("Add a note for your bot (optional)"), this);
    hint->setFont(pixelFont(font(), 11));
    hint->setForegroundRole(QPalette::PlaceholderText);
    footer->addWidget(hint);
    footer->addStretch(1);
    m_counter = new QLabel(this);
    QFont counterFont = pixelFont(font(), 11);
    counterFont.setStyleHint(QFont::Monospace); // digits of one width, so the counter does not jitter
    counterFont.setFamily(QStringLiteral("monospace"));
    m_counter->setFont(counterFont);
    footer->addWidget(m_counter);
    column->addLayout(footer);
    row->addLayout(column, 1);

    connect(m_editor, &NoteEditor::submitted, this, &ScreenshotNoteView::send);
    connect(m_editor, &QPlainTextEdit::textChanged, this, &ScreenshotNoteView::noteChanged);
    // No edit has happened yet, so the counter's first text, "0/1500", is set by hand.
    m_counter->setText(counterText());
    m_counter->setForegroundRole(QPalette::PlaceholderText);
}

std::size_t ScreenshotNoteView::characterCount(const QString& note) {
    return Unicode::graphemeCount(note.toStdString());
}

QString ScreenshotNoteView::cleanedNote(const QString& note) {
    const QString text = replaceCrLf(note);
    // Line ends are replaced before counting, so the count and the cut see the same text. A note
    // of 1600 characters leaves as its first 1500, one of exactly 1500 unchanged.
    return characterCount(text) > noteLimit ? firstCharacters(text, noteLimit) : text;
}

QString ScreenshotNoteView::counterText() const {
    return QStringLiteral("%1/%2").arg(characterCount(m_editor->toPlainText())).arg(noteLimit);
}

bool ScreenshotNoteView::counterOverLimit() const {
    return characterCount(m_editor->toPlainText()) > noteLimit;
}

void ScreenshotNoteView::noteChanged() {
    const QString note = m_editor->toPlainText();
    if (characterCount(note) > noteLimit) {
        const QString cut = firstCharacters(replaceCrLf(note), noteLimit);
        // Without the blocker, setPlainText() would emit textChanged and enter this method again.
        // It also keeps other listeners from hearing of the cut.
        const QSignalBlocker blocker(m_editor);
        m_editor->setPlainText(cut);
        // setPlainText() puts the cursor at the start, so it is moved to the end for typing to go
        // on. This holds for an insertion in the middle too, where the cut drops characters from
        // the end of the note.
        m_editor->moveCursor(QTextCursor::End);
    }
    const bool over = counterOverLimit();
    m_counter->setText(counterText());
    // This runs on every edit, so the palette is touched only when the state flips.
    if (over != m_overLimit) {
        m_overLimit = over;
        QPalette colours = m_counter->palette();
        colours.setColor(QPalette::WindowText, QColor(0xff, 0x95, 0x00));
        m_counter->setPalette(over ? colours : palette());
        m_counter->setForegroundRole(over ? QPalette::WindowText : QPalette::PlaceholderText);
    }
}

void ScreenshotNoteView::send() {
    if (m_onSend) {
        // An empty editor sends an empty string, which is an answer; giving up goes through
        // cancel(), which carries no text.
        m_onSend(cleanedNote(m_editor->toPlainText()));
    }
}

void ScreenshotNoteView::cancel() {
    if (m_onCancel) {
        m_onCancel();
    }
}

// Keys arrive here when the focused child leaves them unhandled. Escape is accepted so that it
// does not travel on to the parent and act a second time.
void ScreenshotNoteView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancel();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ScreenshotNoteView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The pen is one unit wide and centred on the path, so the half-unit inset keeps the whole
    // border inside the widget.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    painter.fillPath(card, palette().color(QPalette::Window));
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.08f);
    painter.setPen(QPen(border, 1));
    painter.drawPath(card);
}

} // namespace quandrel
