/*
 * Builds a scrolling form of section boxes once, in the constructor, and afterwards only fills in
 * its values. refresh() is the path from the controller to the widgets: it runs at construction,
 * on the controller's changed signal, when the window appears and after either switch is toggled.
 * The toggle handlers go the other way, writing to the controller and then calling refresh() to
 * show what it now reports. Showing the window records the current encryption value and hiding
 * clears it, so refresh() applies an encryption change only between those two events.
 */
#include "Quandrel/app/windows/SettingsWindow.h"

#include "Quandrel/app/windows/AcknowledgementsSheet.h"
#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace quandrel {

namespace {

constexpr int rowHorizontalPadding = 12;
constexpr int rowVerticalPadding = 8;

QFrame* makeRowLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    // Taken from the palette, like the box border, so the line follows a light or dark theme.
    line->setStyleSheet(QStringLiteral("color: palette(midlight);"));
    line->setFixedHeight(1);
    return line;
}

// A row of a section box; a thin line divides it from the row above.
QHBoxLayout* addBoxRow(QVBoxLayout* rows, QWidget* box) {
    // count() includes the lines as well as the rows: the first row finds 0 and gets no line, the
    // second finds 1 and adds a line and itself, which leaves 3.
    if (rows->count() > 0) {
        rows->addWidget(makeRowLine(box));
    }
    auto* row = new QHBoxLayout;
    row->setContentsMargins(rowHorizontalPadding, rowVerticalPadding, rowHorizontalPadding, rowVerticalPadding);
    row->setSpacing(12);
    rows->addLayout(row);
    return row;
}

// A secondary value on the trailing side of a row, wrapping onto further lines when long.
QLabel* makeValueLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // A QLabel guesses the format by default; plain text makes a device label or file type that
    // looks like markup appear literally.
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// One section of the grouped form: an optional header above a rounded box whose rows are divided by thin lines,
// and an optional footer below it.
class FormSection {
public:
    // The widgets belong to `parent` and the layouts to their widgets, so this object may go out
    // of scope once its rows are made. The constructor adds the section to the end of `form`,
    // which makes the order of construction the order on screen.
    FormSection(QVBoxLayout* form, const QString& header, QWidget* parent) : m_parent(parent) {
        if (!header.isEmpty()) {
            auto* label = new QLabel(header, parent);
            QFont font = label->font();
            font.setPixelSize(12);
            font.setWeight(QFont::DemiBold);
            label->setFont(font);
            label->setForegroundRole(QPalette::PlaceholderText);
            label->setContentsMargins(rowHorizontalPadding, 0, 0, 0);
            form->addWidget(label);
        }
        m_box = new QFrame(parent);
        m_box->setObjectName(QStringLiteral("group"));
        // The selector limits the style to the box itself. QLabel is a QFrame too, so a bare rule
        // would put a border and background around each label inside.
        m_box->setStyleSheet(QStringLiteral("QFrame#group { background: palette(base); border: 1px solid "
                                            "palette(midlight); border-radius: 8px; }"));
        m_rows = new QVBoxLayout(m_box);
        m_rows->setContentsMargins(0, 2, 0, 2);
        // No spacing here: each row brings its own padding, so the dividing line sits evenly
        // between two rows.
        m_rows->setSpacing(0);
        form->addWidget(m_box);
        m_form = form;
    }

    QVBoxLayout* rows() const { return m_rows; }
    QFrame* box() const { return m_box; }

    // An empty row for the caller to fill.
    QHBoxLayout* addRow() { return addBoxRow(m_rows, m_box); }

    // A row with a title on the leading side and a secondary value on the trailing side; returns the value.
    QLabel* addValueRow(const QString& title, const QString& value = {}) {
        QHBoxLayout* row = addRow();
        auto* titleLabel = new QLabel(title, m_box);
        titleLabel->setTextFormat(Qt::PlainText);
        QLabel* valueLabel = makeValueLabel(value, m_box);
        row->addWidget(titleLabel, 0, Qt::AlignTop);
        // The stretch gives the value the width the title leaves over, where it can wrap.
        row->addWidget(valueLabel, 1);
        return valueLabel;
    }

    // Appended to the end of the form, so it must be called before the next section or gap is
    // added, or the text lands under the wrong box.
    void addFooter(const QString& text) {
        QLabel* footer = makeCaption(text, m_parent);
        footer->setContentsMargins(rowHorizontalPadding, 0, rowHorizontalPadding, 0);
        m_form->addWidget(footer);
    }

private:
    QWidget* m_parent;
    QVBoxLayout* m_form = nullptr;
    QFrame* m_box = nullptr;
    QVBoxLayout* m_rows = nullptr;
};

// Removes full stops at both ends and keeps inner ones: ".tar.gz" becomes "tar.gz". For "..." the
// first loop moves begin to 3, the second loop does not run, and the result is empty.
QString stripFullStops(const std::string& entry) {
    const QString text = QString::fromStdString(entry);
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == u'.') {
        ++begin;
    }
    while (end > begin && text.at(end - 1) == u'.') {
        --end;
    }
    return text.mid(begin, end - begin);
}

QString deviceKindText(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::macApp:
        return QStringLiteral("Mac");
    case DeviceKind::botHelper:
        return QStringLiteral("Bot");
    case DeviceKind::setupCli:
        return QStringLiteral("CLI");
    }
    // Reached only by a value outside the listed kinds; the row then shows no kind.
    return {};
}

} // namespace

SettingsWindow::SettingsWindow(SyncController& controller, SectionFactory shortcutSection, QWidget* parent)
    : QWidget(parent), m_controller(&controller) {
    setWindowTitle(QStringLiteral("Quandrel Settings"));
    setMinimumSize(420, 520);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The content takes the viewport's width, so long values wrap. With the horizontal bar
    // switched off, anything wider would be out of reach.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(6);
    scroll->setWidget(content);

    const auto sectionGap = [form] { form->addSpacing(10); };

    // Privacy.
    FormSection privacy(form, QStringLiteral("Privacy"), content);
    m_encryption = new QCheckBox(
        QStringLiteral("Encrypt files on %1").arg(QString::fromUtf8(DesktopWords::thisComputer)), privacy.box());
    m_encryption->setObjectName(QStringLiteral("encryption"));
    privacy.addRow()->addWidget(m_encryption);
    privacy.addFooter(QStringLiteral(
        "File contents are encrypted before upload. Names stay readable so the bot can still sort inbox files."));
    connect(m_encryption, &QCheckBox::toggled, this, &SettingsWindow::encryptionToggled);
    sectionGap();

    // Allowlist.
    FormSection allowlist(form, QStringLiteral("Allowlist"), content);
    m_types = allowlist.addValueRow(QStringLiteral("Allowed types"));
    m_types->setObjectName(QStringLiteral("types"));
    m_maximumSize = allowlist.addValueRow(QStringLiteral("Maximum size"));
    m_maximumSize->setObjectName(QStringLiteral("maximumSize"));
    sectionGap();

    // Paired devices: rows made by refresh().
    FormSection devices(form, QStringLiteral("Paired devices"), content);
    // Only the layout is kept. refresh() gets the box back from it through parentWidget().
    m_devices = devices.rows();
    sectionGap();

    // The screenshot shortcut, when the application has it.
    if (shortcutSection) {
        // The factory may also return null; then neither the section nor its gap is added.
        if (QWidget* section = shortcutSection(content)) {
            form->addWidget(section);
            sectionGap();
        }
    }

    // Open at login.
    FormSection login(form, QString(), content);
    m_launchAtLogin = new QCheckBox(QStringLiteral("Open at login"), login.box());
    m_launchAtLogin->setObjectName(QStringLiteral("launchAtLogin"));
    login.addRow()->addWidget(m_launchAtLogin);
    connect(m_launchAtLogin, &QCheckBox::toggled, this, &SettingsWindow::launchAtLoginToggled);
    sectionGap();

    // About.
    FormSection about(form, QStringLiteral("About"), content);
    QLabel* version = about.addValueRow(QStringLiteral("Version"), versionText());
    version->setObjectName(QStringLiteral("version"));
    auto* website = new QLabel(QStringLiteral("<a href=\"%1\">Quandrel website</a>").arg(websiteUrl), about.box());
    website->setTextFormat(Qt::RichText);
    website->setOpenExternalLinks(true);
    about.addRow()->addWidget(website);
    auto* acknowledgements = new QPushButton(QStringLiteral("Acknowledgements…"), about.box());
    acknowledgements->setObjectName(QStringLiteral("acknowledgements"));
    acknowledgements->setAutoDefault(false);
    QHBoxLayout* acknowledgementsRow = about.addRow();
    acknowledgementsRow->addWidget(acknowledgements);
    acknowledgementsRow->addStretch(1);
    connect(acknowledgements, &QPushButton::clicked, this, &SettingsWindow::showAcknowledgements);

    form->addStretch(1);

    // Connected and called after the whole form exists, because refresh() uses the widget pointers
    // without checking them. The call also fills in the device rows before the height is measured
    // below.
    connect(&controller, &SyncController::changed, this, &SettingsWindow::refresh);
    refresh();

    // Tall enough for every section down to the last row, but never taller than the screen leaves room for; the
    // form scrolls when the screen is too short.
    constexpr int width = 440;
    // Wrapped labels grow taller as the form gets narrower, so the height is asked for at the
    // width the window will have.
    const int contentHeight =
        form->hasHeightForWidth() ? form->totalHeightForWidth(width) : form->totalSizeHint().height();
    // With a minimum of 520, content of 400 gives 520; content of 900 on a screen with 768
    // available gives 768, and the rest scrolls.
    int height = std::max(minimumHeight(), contentHeight);
    if (const QScreen* shownOn = screen()) {
        height = std::min(height, shownOn->availableGeometry().height());
    }
    // resize() also sets Qt::WA_Resized, which WindowRegistry::show() tests before it applies a
    // scene's default size.
    resize(width, height);
}

QString SettingsWindow::typesSummary(const std::optional<Allowlist>& allowlist) {
    if (!allowlist) {
        return QStringLiteral("Loading…");
    }
    constexpr std::size_t shownTypes = 8;
    QStringList types;
    for (std::size_t i = 0; i < allowlist->allowedExtensions.size() && i < shownTypes; ++i) {
        types.append(stripFullStops(allowlist->allowedExtensions[i]));
    }
    QString summary = types.join(QStringLiteral(", "));
    // Exactly eight types are shown without an ellipsis; nine show the first eight and then "…".
    // An empty list gives an empty text.
    if (allowlist->allowedExtensions.size() > shownTypes) {
        summary += QStringLiteral("…");
    }
    return summary;
}

QString SettingsWindow::maximumSizeText(const std::optional<Allowlist>& allowlist) {
    if (!allowlist) {
        return QStringLiteral("—");
    }
    // Decimal units like a file manager's sizes: whole kB, one decimal for MB, two above; no trailing zeros.
    const std::int64_t bytes = allowlist->maxSizeBytes;
    const std::int64_t magnitude = bytes < 0 ? -bytes : bytes;
    // 25,000,000 bytes get one decimal and 1,500,000,000 get two, which an English locale formats
    // as "25.0 MB" and "1.50 GB" before the trimming below.
    const int precision = magnitude < 1'000'000 ? 0 : magnitude < 1'000'000'000 ? 1 : 2;
    const QLocale locale;
    QString text = locale.formattedDataSize(bytes, precision, QLocale::DataSizeSIFormat);
    const QString point = locale.decimalPoint();
    const qsizetype at = text.indexOf(point);
    // Only the digits right after the decimal point are trimmed; the unit behind them stays. In
    // "1.50 GB" the point is at 1 and the digits end at 4, cut moves back to 3, and removing one
    // character leaves "1.5 GB".
    if (precision > 0 && at >= 0) {
        qsizetype end = at + point.size();
        while (end < text.size() && text.at(end).isDigit()) {
            ++end;
        }
        qsizetype cut = end;
        while (cut > at + point.size() && text.at(cut - 1) == u'0') {
            --cut;
        }
        // No decimals are left, so the point goes too: in "25.0 MB" cut stops at 3, right after
        // the point, moves to 2, and two characters are removed to give "25 MB".
        if (cut == at + point.size()) {
            cut = at;
        }
        text.remove(cut, end - cut);
    }
    return text;
}

std::vector<SettingsWindow::DeviceRow> SettingsWindow::deviceRows(const std::optional<Allowlist>& allowlist,
                                                                  const std::string& deviceId,
                                                                  const std::string& deviceLabel) {
    const QString thisComputer = QString::fromUtf8(DesktopWords::thisComputerCapital);
    std::vector<DeviceRow> rows;
    // A missing allowlist and one without devices are treated alike, so the result has at least
    // one row.
    if (allowlist && !allowlist->allowedDevices.empty()) {
        for (const AllowedDevice& device : allowlist->allowedDevices) {
            // Without an id of its own this machine matches no entry, not even one whose id is
            // empty.
            const bool thisMachine = !deviceId.empty() && device.id == deviceId;
            rows.push_back(
                {QString::fromStdString(device.label), thisMachine ? thisComputer : deviceKindText(device.kind)});
        }
        return rows;
    }
    // The default label is the driver's data, sent as it is; only its display follows the desktop's words.
    const QString title =
        deviceLabel == StorageDriver::defaultDeviceLabel ? thisComputer : QString::fromStdString(deviceLabel);
    rows.push_back({title, deviceId.empty() ? QStringLiteral("Not paired") : thisComputer});
    return rows;
}

QString SettingsWindow::versionText() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

AcknowledgementsSheet* SettingsWindow::acknowledgements() const {
    return m_acknowledgements;
}

void SettingsWindow::showAcknowledgements() {
    if (!m_controller) {
        return;
    }
    // The sheet is deleted when it closes, which clears this QPointer, so a later call makes a new
    // sheet. While it is up, it is only brought forward.
    if (m_acknowledgements) {
        m_acknowledgements->raise();
        m_acknowledgements->activateWindow();
        return;
    }
    m_acknowledgements = new AcknowledgementsSheet(*m_controller, this);
    m_acknowledgements->setAttribute(Qt::WA_DeleteOnClose);
    m_acknowledgements->open();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example on restoring a minimised window.
    // They are no new appearance and must neither reset the recorded encryption value nor fetch
    // the allowlist again.
    if (event->spontaneous() || !m_controller) {
        return;
    }
    // The value shown first is no change: only later changes are applied.
    m_appliedEncryption = m_controller->encryptionEnabled();
    refresh();
    // Each appearance fetches the allowlist again; the window stays usable while it waits.
    m_controller->reloadSettings();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) {
        // While this is empty, refresh() still updates the switch but applies nothing. A value
        // changed while the window is hidden becomes the starting value of the next appearance.
        m_appliedEncryption.reset();
    }
}

void SettingsWindow::refresh() {
    if (!m_controller) {
        return;
    }
    SyncController& controller = *m_controller;

    const bool encryption = controller.encryptionEnabled();
    if (m_encryption->isChecked() != encryption) {
        // Without the blocker setChecked() would emit toggled, and encryptionToggled() would write
        // the value just read back to the controller.
        const QSignalBlocker blocker(m_encryption);
        m_encryption->setChecked(encryption);
    }
    if (m_appliedEncryption && *m_appliedEncryption != encryption) {
        // Recorded before the call, so a refresh() that runs from inside applyEncryptionSetting()
        // sees no difference and does not apply the setting twice.
        m_appliedEncryption = encryption;
        controller.applyEncryptionSetting();
    }

    const std::optional<Allowlist>& allowlist = controller.allowlist();
    m_types->setText(typesSummary(allowlist));
    m_maximumSize->setText(maximumSizeText(allowlist));

    StorageDriver& driver = controller.driver();
    std::vector<DeviceRow> devices = deviceRows(allowlist, driver.deviceId(), driver.deviceLabel());
    // Rebuilding replaces the labels and would drop text the user has selected in them, so it
    // happens only when a row differs. The first call always builds, because deviceRows() never
    // returns an empty list.
    if (devices != m_shownDevices) {
        m_shownDevices = std::move(devices);
        // takeAt() hands the item over to this loop. Dividing lines are widget items and rows are
        // nested layouts; a row's labels are children of the box, so deleting the layout alone
        // would leave them on screen.
        while (QLayoutItem* item = m_devices->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                // Deleted once control is back in the event loop, so a refresh reached from one of
                // these widgets does not destroy it in the middle of its own event.
                widget->deleteLater();
            } else if (QLayout* layout = item->layout()) {
                while (QLayoutItem* inner = layout->takeAt(0)) {
                    if (inner->widget()) {
                        inner->widget()->deleteLater();
                    }
                    delete inner;
                }
            }
            delete item;
        }
        QWidget* box = m_devices->parentWidget();
        for (const DeviceRow& device : m_shownDevices) {
            QHBoxLayout* row = addBoxRow(m_devices, box);
            auto* title = new QLabel(device.title, box);
            title->setTextFormat(Qt::PlainText);
            title->setObjectName(QStringLiteral("deviceTitle"));
            QLabel* value = makeValueLabel(device.value, box);
            value->setObjectName(QStringLiteral("deviceValue"));
            row->addWidget(title);
            row->addWidget(value, 1);
        }
    }

    const bool launchAtLogin = controller.launchAtLogin();
    if (m_launchAtLogin->isChecked() != launchAtLogin) {
        const QSignalBlocker blocker(m_launchAtLogin);
        m_launchAtLogin->setChecked(launchAtLogin);
    }
}

// Applying the change is left to refresh(). If the window appeared with encryption off and the box
// is ticked, m_appliedEncryption is false; once the controller reports true, refresh() records
// that and calls applyEncryptionSetting().
void SettingsWindow::encryptionToggled(bool enabled) {
    if (!m_controller) {
        return;
    }
    m_controller->setEncryptionEnabled(enabled);
    refresh();
}

void SettingsWindow::launchAtLoginToggled(bool enabled) {
    if (!m_controller) {
        return;
    }
    m_controller->setLaunchAtLogin(enabled);
    // The switch shows what the controller read back, so a registration that failed springs back.
    refresh();
}

} // namespace quandrel
