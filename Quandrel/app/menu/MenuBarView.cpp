/*
 * Builds the menu's widgets once and then keeps them in step with the controller. The constructor
 * stacks the pairing form, the header, the optional sections and the rows; each changed signal
 * runs refresh(), which shows or hides sections and fills in their text. The trash and recent
 * lists are rebuilt only when their contents differ from the ones last shown. Clicks and drops go
 * back to the controller or out through the hooks. A timer keeps the relative times current while
 * the menu is visible.
 */
#include "Quandrel/app/menu/MenuBarView.h"

#include "Quandrel/app/desktop/FinderSidebar.h"
#include "Quandrel/app/menu/ElidedLabel.h"
#include "Quandrel/app/menu/MenuBarGlyph.h"
#include "Quandrel/app/menu/MenuRow.h"
#include "Quandrel/app/menu/MenuScroller.h"
#include "Quandrel/app/menu/MenuSectionHeader.h"
#include "Quandrel/app/menu/MenuStyle.h"
#include "Quandrel/app/pairing/PairingView.h"
#include "Quandrel/core/wording/ActivityCopy.h"
#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/core/wording/StatusCopy.h"
#include "Quandrel/core/wording/TrashConfirmCopy.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quandrel {

namespace {

constexpr std::size_t recentLimit = 5;

QString fromStd(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Live wording of the time since an event: "now", "12 sec ago", "3 min ago", "2 hr ago", "4 days ago".
QString relativeTime(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now)
{
    // Whole seconds, and the divisions below round down: 179 seconds reads "2 min ago". A time
    // ahead of the clock gives a negative count and reads "now".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
    if (seconds < 5)
        return QStringLiteral("now");
    if (seconds < 60)
        return QStringLiteral("%1 sec ago").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min ago").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 hr ago").arg(seconds / 3600);
    const auto days = seconds / 86400;
    return days == 1 ? QStringLiteral("1 day ago") : QStringLiteral("%1 days ago").arg(days);
}

// The orange filled circle with an exclamation mark in front of the error text.
QPixmap exclamationCircle(int side, qreal ratio)
{
    // The pixmap is sized in device pixels: side 12 at ratio 2 gives 24 by 24, while the painter
    // keeps working in the 12-unit space.
    QPixmap pixmap(qRound(side * ratio), qRound(side * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(MenuStyle::orange());
    painter.drawEllipse(QRectF(0, 0, side, side));
    painter.setBrush(Qt::white);
    // The mark scales with the side: at 12 the bar is about 1.7 wide and runs from 2.4 to 7.2,
    // with the dot from about 8.2 to 10.2.
    const qreal stroke = side / 7.0;
    painter.drawRoundedRect(QRectF((side - stroke) / 2, side * 0.2, stroke, side * 0.4), stroke / 2, stroke / 2);
    painter.drawEllipse(QRectF((side - stroke * 1.2) / 2, side * 0.68, stroke * 1.2, stroke * 1.2));
    return pixmap;
}

QColor headerTint(const MenuStatus& status, const QWidget* widget)
{
    switch (status.kind()) {
    case MenuStatus::Case::syncing:
    case MenuStatus::Case::upToDate:
        return MenuStyle::accent(widget);
    case MenuStatus::Case::offline:
        return MenuStyle::secondary(widget);
    case MenuStatus::Case::needsAttention:
        return MenuStyle::orange();
    }
    // Reached only for a value outside the cases above; as the switch has no default, compilers
    // can warn when an enumerator is missing.
    return MenuStyle::primary(widget);
}

// A column of rows without margins or gaps, the menu's way of stacking; `bottom` leaves room under the last row.
QVBoxLayout* stack(QWidget* owner, int bottom = 0)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, bottom);
    layout->setSpacing(0);
    return layout;
}

void clearLayout(QVBoxLayout* layout)
{
    // takeAt hands over the item, which is deleted here, but a layout item does not own its
    // widget, so that needs its own deletion. deleteLater puts it off until control is back in the
    // event loop, in case one of the widget's own events led here.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
}

} // namespace

MenuBarView::MenuBarView(SyncController& controller, MenuHooks hooks, std::function<void()> dismiss,
                         RevealFolder revealFolder, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_hooks(std::move(hooks))
    , m_dismiss(std::move(dismiss))
    , m_revealFolder(std::move(revealFolder))
{
    setFont(MenuStyle::font(MenuStyle::bodyPixelSize));
    setFixedWidth(MenuStyle::windowWidth);
    setAcceptDrops(true);

    auto* outer = stack(this);

    // The form and the column share the outer layout; refresh() shows one and hides the other.
    m_pairing = new PairingView(m_controller, m_hooks, this);
    outer->addWidget(m_pairing);

    m_column = new QWidget(this);
    m_column->setObjectName(QStringLiteral("column"));
    m_columnLayout = stack(m_column);
    outer->addWidget(m_column);

    // The order of these calls is the order on screen, as each appends to the column layout.
    // refresh() uses the pointers they fill in, so it may run only after all of them are built.
    m_columnLayout->addWidget(buildHeader());
    m_hintSection = section(QStringLiteral("sidebarHint"), buildSidebarHint());
    m_errorSection = section(QStringLiteral("error"), buildError());
    m_trashSection = section(QStringLiteral("pendingTrash"), buildPendingTrash());
    m_recentSection = section(QStringLiteral("recent"), buildRecent());
    m_reviewSection = section(QStringLiteral("review"), buildReview());

    addRow(new MenuRow(QStringLiteral("Open Quandrel Folder"), [this] {
        if (m_revealFolder)
            m_revealFolder(m_controller.folder());
    }));
    m_screenshotRow = addRow(new MenuRow(QStringLiteral("Screenshot to Bot"), QString(), std::nullopt,
                                         MenuRow::Role::normal, [this] {
                                             // Only this row closes the window: the capture must not show it.
                                             if (m_dismiss)
                                                 m_dismiss();
                                             m_controller.requestScreenshot();
                                         }));
    addRow(new MenuRow(QStringLiteral("Sync Now"), [this] { m_controller.syncNow(); }));
    m_columnLayout->addWidget(MenuStyle::divider(m_column));
    addRow(MenuRow::withKey(QStringLiteral("Settings…"), QKeySequence::Preferences, QKeySequence(Qt::CTRL | Qt::Key_Comma),
                            [this] {
                                if (m_hooks.openSettings)
                                    m_hooks.openSettings();
                            }));
    addRow(MenuRow::withKey(QStringLiteral("Quit Quandrel"), QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q),
                            [this] {
                                if (m_hooks.quit)
                                    m_hooks.quit();
                            }));

    m_clock = new QTimer(this);
    // Runs only between showEvent and hideEvent. An age on screen can lag by about ten seconds,
    // which shows only in the "sec ago" wording and around a change of unit.
    m_clock->setInterval(std::chrono::seconds(10));
    connect(m_clock, &QTimer::timeout, this, &MenuBarView::refreshRelativeTimes);

    connect(&m_controller, &SyncController::changed, this, &MenuBarView::refresh);
    // The signal reports later changes only, so the first state is read here.
    refresh();
}

// The constructor takes any callable of this shape in its place; with an empty one the folder row
// does nothing.
MenuBarView::RevealFolder MenuBarView::defaultRevealFolder()
{
    return [](const std::filesystem::path& folder) { FinderSidebar::revealInFinder(folder); };
}

// Keeps only local file URLs, so web links in a mixed drag are left out and an empty list means
// nothing usable. The drag and drop handlers all test with it, so a drag is accepted exactly when
// its drop would deliver something.
QList<QUrl> MenuBarView::droppedFiles(const QMimeData* data)
{
    QList<QUrl> files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            files.append(url);
    }
    return files;
}

// Searches only the rows added with addRow; "Details…" and the two trash rows are not in m_rows,
// so their titles give null here.
MenuRow* MenuBarView::row(const QString& title) const
{
    const auto found = std::find_if(m_rows.begin(), m_rows.end(), [&](MenuRow* row) { return row->title() == title; });
    return found == m_rows.end() ? nullptr : *found;
}

QWidget* MenuBarView::section(const QString& name, QWidget* content)
{
    // Each optional section carries its own divider, so hiding the section hides both.
    auto* box = new QWidget(m_column);
    box->setObjectName(name);
    auto* layout = stack(box);
    // The content was built with the column or another widget as its parent; it moves into the box
    // so that hiding the box hides it too.
    content->setParent(box);
    layout->addWidget(content);
    layout->addWidget(MenuStyle::divider(box));
    m_columnLayout->addWidget(box);
    return box;
}

MenuRow* MenuBarView::addRow(MenuRow* row)
{
    row->setParent(m_column);
    m_columnLayout->addWidget(row);
    m_rows.push_back(row);
    return row;
}

QWidget* MenuBarView::buildHeader()
{
    auto* header = new QWidget(m_column);
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(MenuStyle::horizontalInset, 12, MenuStyle::horizontalInset, 10);
    row->setSpacing(10);

    m_glyph = new QLabel(header);
    // refreshHeader draws the mark at 22, which makes a frame 24 wide; 28 leaves 2 on each side.
    m_glyph->setFixedWidth(28);
    m_glyph->setAlignment(Qt::AlignCenter);
    row->addWidget(m_glyph, 0, Qt::AlignVCenter);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(MenuStyle::label(QStringLiteral("Quandrel"), 13, MenuStyle::primary(this), header,
                                       QFont::DemiBold));
    m_statusLine = MenuStyle::label(QString(), 11, MenuStyle::secondary(this), header);
    m_statusLine->setObjectName(QStringLiteral("status"));
    titles->addWidget(m_statusLine);
    row->addLayout(titles);
    row->addStretch(1);
    return header;
}

QWidget* MenuBarView::buildSidebarHint()
{
    auto* hint = new QWidget(m_column);
    auto* row = new QHBoxLayout(hint);
    row->setContentsMargins(MenuStyle::horizontalInset, 0, MenuStyle::horizontalInset, 10);
    row->setSpacing(8);
    auto* text = MenuStyle::label(QStringLiteral("Drag the Quandrel folder into %1 to keep it handy.")
                                      .arg(QString::fromUtf8(DesktopWords::fileManagerSidebar)),
                                  11, MenuStyle::secondary(this), hint);
    text->setWordWrap(true);
    row->addWidget(text, 1, Qt::AlignTop);
    row->addSpacing(4);

    auto* gotIt = new QPushButton(QStringLiteral("Got it"), hint);
    gotIt->setObjectName(QStringLiteral("gotIt"));
    gotIt->setFlat(true);
    gotIt->setCursor(Qt::PointingHandCursor);
    gotIt->setFocusPolicy(Qt::NoFocus);
    gotIt->setFont(MenuStyle::font(11, QFont::Medium));
    gotIt->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; background: transparent; color: %1; }")
                             .arg(MenuStyle::accent(this).name()));
    // The click only tells the controller; the section goes away when a later refresh() finds
    // showSidebarHint() false.
    connect(gotIt, &QPushButton::clicked, this, [this] { m_controller.dismissSidebarHint(); });
    row->addWidget(gotIt, 0, Qt::AlignTop);
    return hint;
}

QWidget* MenuBarView::buildError()
{
    auto* error = new QWidget(m_column);
    auto* column = new QVBoxLayout(error);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* line = new QWidget(error);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(MenuStyle::horizontalInset, 8, MenuStyle::horizontalInset, 0);
    row->setSpacing(8);
    auto* symbol = new QLabel(line);
    symbol->setPixmap(exclamationCircle(12, devicePixelRatioF()));
    row->addWidget(symbol, 0, Qt::AlignTop);
    m_errorText = MenuStyle::label(QString(), 12, MenuStyle::primary(this), line);
    m_errorText->setObjectName(QStringLiteral("errorText"));
    m_errorText->setWordWrap(true);
    row->addWidget(m_errorText, 1, Qt::AlignTop);
    column->addWidget(line);

    column->addWidget(new MenuRow(QStringLiteral("Details…"), [this] {
        if (m_hooks.openLog)
            m_hooks.openLog();
    }));
    return error;
}

QWidget* MenuBarView::buildPendingTrash()
{
    auto* trash = new QWidget(m_column);
    auto* column = stack(trash, 6);

    m_trashTitle = new MenuSectionHeader(QString(), trash);
    column->addWidget(m_trashTitle);
    auto* detail = MenuStyle::label(fromStd(TrashConfirmCopy::detail), 11, MenuStyle::secondary(this), trash);
    detail->setWordWrap(true);
    detail->setContentsMargins(MenuStyle::horizontalInset, 0, MenuStyle::horizontalInset, 4);
    column->addWidget(detail);
    // Only the list of names scrolls. The title, the explanation and the two action rows stay
    // outside the scroller, so a long list does not scroll them away.
    auto* lines = new QWidget(trash);
    m_trashLines = stack(lines);
    column->addWidget(new MenuScroller(lines, trash));
    // The rows act on the names on screen, not on whatever the driver holds once a running pass lets them act.
    column->addWidget(new MenuRow(fromStd(TrashConfirmCopy::confirm), [this] {
        // m_shownPending has no value until refreshPendingTrash has first run; an empty list
        // stands in for it then.
        m_controller.confirmPendingTrash(m_shownPending.value_or(QStringList()));
    }));
    column->addWidget(new MenuRow(fromStd(TrashConfirmCopy::cancel), [this] {
        m_controller.keepPendingTrashFiles(m_shownPending.value_or(QStringList()));
    }));
    return trash;
}

QWidget* MenuBarView::buildRecent()
{
    auto* recent = new QWidget(m_column);
    auto* column = stack(recent);
    column->addWidget(new MenuSectionHeader(QStringLiteral("Recent"), recent));
    auto* rows = new QWidget(recent);
    m_recentRows = stack(rows, 6);
    column->addWidget(new MenuScroller(rows, recent));
    return recent;
}

QWidget* MenuBarView::buildReview()
{
    // The review list is its own piece; without it the section stays empty (and hidden while nothing is held).
    QWidget* review = m_hooks.makeReviewSection ? m_hooks.makeReviewSection(m_column) : nullptr;
    // The scroller gets an empty widget when there is no hook or the hook returns null, so
    // refresh() can set the section's visibility without checking for it.
    return new MenuScroller(review ? review : new QWidget(m_column), m_column);
}

void MenuBarView::refresh()
{
    // While the keyring has not answered, this computer may well be paired: the header says so, and no pairing
    // form invites the user to spend a new link.
    const bool pairing = PairingView::shownFor(m_controller);
    // Exactly one of the two is visible. The column is still refreshed below while it is hidden,
    // so it is current when the pairing form gives way to it.
    m_pairing->setVisible(pairing);
    m_column->setVisible(!pairing);

    refreshHeader();
    m_hintSection->setVisible(m_controller.showSidebarHint());
    const std::optional<QString> error = m_controller.lastError();
    m_errorSection->setVisible(error.has_value());
    m_errorText->setText(error.value_or(QString()));
    refreshPendingTrash();
    refreshRecent();
    m_reviewSection->setVisible(!m_controller.reviewItems().empty());
    m_screenshotRow->setShortcutText(m_controller.screenshotShortcutLabel());
}

void MenuBarView::refreshHeader()
{
    // Read once, so that the dot, the tint and the title in the status line all describe the same
    // status.
    const MenuStatus status = m_controller.menuStatus();
    m_glyph->setPixmap(
        MenuBarGlyph::pixmap(m_controller.menuWink(), status, 22, headerTint(status, this), devicePixelRatioF()));
    // Until the keyring answers, whether this computer is paired is not known; the status says why nothing runs.
    const bool waiting = !m_controller.credentialsChecked() || m_controller.waitingForKeyring();
    m_statusLine->setText(waiting ? QStringLiteral("Waiting for the keyring…")
                                  : QString::fromStdString(StatusCopy::title(status)));
}

void MenuBarView::refreshPendingTrash()
{
    const QStringList& pending = m_controller.pendingTrash();
    m_trashSection->setVisible(!pending.isEmpty());
    m_trashTitle->setText(QString::fromStdString(TrashConfirmCopy::title(pending.size())));
    // An equal list keeps its rows, so a changed signal about something else rebuilds nothing. The
    // first call goes on even when nothing is pending, since an optional without a value differs
    // from an empty list.
    if (m_shownPending == pending)
        return;
    // Stored together with the rebuild because the two action rows pass this list on: it must
    // match the lines on screen.
    m_shownPending = pending;
    clearLayout(m_trashLines);
    for (const QString& entry : pending) {
        auto* line = new ElidedLabel(entry, m_trashSection);
        line->setContentsMargins(MenuStyle::horizontalInset, 2, MenuStyle::horizontalInset, 2);
        m_trashLines->addWidget(line);
    }
}

void MenuBarView::refreshRecent()
{
    const std::vector<ActivityEvent>& events = m_controller.recentActivity();
    m_recentSection->setVisible(!events.empty());
    // The whole list is compared though at most five events are shown, so a change further down
    // rebuilds the rows as well. With equal events only the ages can have changed.
    if (m_shownEvents == events) {
        refreshRelativeTimes();
        return;
    }
    m_shownEvents = events;
    clearLayout(m_recentRows);
    // Must be emptied along with the rows: the entries refer to labels just marked for deletion,
    // which the timer would otherwise go on updating.
    m_relativeTimes.clear();
    // One reading of the clock for all rows, so events of the same moment get the same wording.
    const auto now = std::chrono::system_clock::now();
    for (std::size_t index = 0; index < std::min(events.size(), recentLimit); ++index) {
        const ActivityEvent& event = events[index];
        auto* row = new QWidget(m_recentSection);
        row->setObjectName(QStringLiteral("recentRow"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(MenuStyle::horizontalInset, 4, MenuStyle::horizontalInset, 4);
        layout->setSpacing(8);
        auto* line = new ElidedLabel(QString::fromStdString(ActivityCopy::line(event.kind, event.name)), row);
        // The text takes the stretch and the time has a fixed width, so on a narrow row the text
        // is elided while the time stays whole.
        layout->addWidget(line, 1, Qt::AlignBaseline);
        auto* time = MenuStyle::label(relativeTime(event.at, now), 11, MenuStyle::tertiary(this), row);
        time->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        layout->addWidget(time, 0, Qt::AlignBaseline);
        m_relativeTimes.emplace_back(time, event.at);
        m_recentRows->addWidget(row);
    }
}

// Rewrites only the time labels and leaves the rows alone. Runs at each tick, when the menu is
// shown, and from refreshRecent when the events are unchanged.
void MenuBarView::refreshRelativeTimes()
{
    const auto now = std::chrono::system_clock::now();
    for (const auto& [label, at] : m_relativeTimes)
        label->setText(relativeTime(at, now));
}

void MenuBarView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Called at every show and not just the first, so start() has to bear repeated calls.
    m_controller.start();
    // The user looks at a menu that says it waits for the keyring: now is the time to ask them to unlock it (the
    // controller's own retries never do).
    m_controller.unlockKeyring();
    // The timer stood still while the menu was hidden and first fires ten seconds from now, so the
    // ages are brought up to date here.
    refreshRelativeTimes();
    m_clock->start();
}

void MenuBarView::hideEvent(QHideEvent* event)
{
    // Hidden labels need no updates; showEvent catches up on them.
    m_clock->stop();
    QWidget::hideEvent(event);
}

void MenuBarView::dragEnterEvent(QDragEnterEvent* event)
{
    // A drag not accepted on entry brings this widget neither move events nor the drop.
    if (!droppedFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MenuBarView::dragMoveEvent(QDragMoveEvent* event)
{
    if (!droppedFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void MenuBarView::dropEvent(QDropEvent* event)
{
    const QList<QUrl> files = droppedFiles(event->mimeData());
    if (files.isEmpty())
        return;
    event->acceptProposedAction();
    // One hand-over per file, each queued on the main thread after the drop has returned; a controller that is
    // gone by then takes none.
    for (const QUrl& file : files) {
        // The lambda holds its own copy of the URL because the list is gone when the queued call
        // runs. Three dropped files give three sendToInbox calls of one URL each, in the order of
        // the drop.
        QMetaObject::invokeMethod(
            &m_controller, [controller = &m_controller, file] { controller->sendToInbox({file}); }, Qt::QueuedConnection);
    }
}

} // namespace quandrel
