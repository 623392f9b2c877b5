#include "Quandrel/app/pairing/PairingView.h"

#include "Quandrel/app/menu/MenuRow.h"
#include "Quandrel/app/menu/MenuStyle.h"
#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace quandrel {

namespace {

// A chain link with a plus badge, drawn in `colour`: the header's picture.
QPixmap linkBadgePlus(int side, const QColor& colour, qreal ratio)
{
    static const QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<g fill="none" stroke="#000" stroke-width="2" stroke-linecap="round">
<path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.2 1.2"/>
<path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.2-1.2"/>
</g>
<g stroke="#000" stroke-width="2" stroke-linecap="round"><path d="M19 15.5v6M16 18.5h6"/></g>
</svg>)";
    QSvgRenderer renderer(svg);
    return QPixmap::fromImage(MenuStyle::tintedSvg(renderer, side, colour, ratio));
}

QWidget* inset(QWidget* content, QWidget* parent, int top = 0)
{
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(MenuStyle::horizontalInset, top, MenuStyle::horizontalInset, 0);
    layout->addWidget(content);
    return box;
}

} // namespace

PairingView::PairingView(SyncController& controller, MenuHooks hooks, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_hooks(std::move(hooks))
{
    setFont(MenuStyle::font(MenuStyle::bodyPixelSize));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // Header: the link picture beside the title and subtitle.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(MenuStyle::horizontalInset, 12, MenuStyle::horizontalInset, 0);
    headerRow->setSpacing(10);
    auto* picture = new QLabel(header);
    picture->setPixmap(linkBadgePlus(22, MenuStyle::accent(this), devicePixelRatioF()));
    headerRow->addWidget(picture, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(MenuStyle::label(QStringLiteral("Pair with your bot"), 13, MenuStyle::primary(this), header,
                                       QFont::DemiBold));
    titles->addWidget(MenuStyle::label(QStringLiteral("Paste the code from setup"), 11, MenuStyle::secondary(this),
                                       header));
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    column->addWidget(header);

    // The help text's `quandrel setup` is inline code: monospaced, without the backticks.
    auto* help = new QLabel(this);
    help->setTextFormat(Qt::RichText);
    help->setText(QStringLiteral("Your bot (or <span style=\"font-family:monospace\">quandrel setup</span>) shows a "
                                 "one-time link. Nothing is copied as a file — secrets land in %1.")
                      .arg(QString::fromUtf8(DesktopWords::secretStore).toHtmlEscaped()));
    help->setWordWrap(true);
    help->setFont(MenuStyle::font(11));
    MenuStyle::setTextColour(help, MenuStyle::secondary(this));
    column->addWidget(inset(help, this));

    m_field = new QLineEdit(this);
    m_field->setPlaceholderText(QStringLiteral("quandrel://pair… or paste token"));
    m_field->setFont(MenuStyle::monospaceFont(12));
    m_field->setClearButtonEnabled(false);
    // A file dragged onto the form goes to the inbox, as anywhere else on the menu window, rather than into the
    // field as its path: the field takes no drops, so the drop reaches the window's own handler.
    m_field->setAcceptDrops(false);
    connect(m_field, &QLineEdit::returnPressed, this, &PairingView::pair);
    column->addWidget(inset(m_field, this));

    m_errorLine = MenuStyle::label(QString(), 11, MenuStyle::orange(), this);
    m_errorLine->setWordWrap(true);
    m_errorLine->setContentsMargins(MenuStyle::horizontalInset, 0, MenuStyle::horizontalInset, 0);
    column->addWidget(m_errorLine);

    m_pairRow = new MenuRow(QStringLiteral("Pair"), [this] { pair(); }, this);
    column->addWidget(m_pairRow);
    m_macEnvRow = new MenuRow(QStringLiteral("Use mac.env (dev)"), [this] { m_controller.recheckPairing(); }, this);
    column->addWidget(m_macEnvRow);
    column->addWidget(MenuStyle::divider(this));
    m_quitRow = MenuRow::withKey(QStringLiteral("Quit Quandrel"), QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q),
                                 [this] {
                                     if (m_hooks.quit)
                                         m_hooks.quit();
                                 },
                                 this);
    column->addWidget(m_quitRow);

    connect(&m_controller, &SyncController::changed, this, &PairingView::refresh);
    refresh();
}

void PairingView::pair()
{
    // White space counts as text: the core trims it and reports a text with nothing else as bad input.
    const QString text = m_field->text();
    if (text.isEmpty() || m_busy)
        return;
    setBusy(true);
    runPairing(QPointer<PairingView>(this), &m_controller, text);
}

void PairingView::openLink(const QUrl& link)
{
    m_field->setText(link.toString(QUrl::FullyEncoded));
    // From its start: "quandrel://pair…" is what tells the user where the pairing came from.
    m_field->setCursorPosition(0);
    pair();
}

SyncController::LinkTaker PairingView::linkTaker(QPointer<PairingView> form)
{
    return [form](const QString& link) {
        if (!form || !shownFor(form->m_controller))
            return false;
        form->openLink(QUrl(link));
        return true;
    };
}

bool PairingView::shownFor(const SyncController& controller)
{
    return controller.credentialsChecked() && !controller.paired() && !controller.waitingForKeyring();
}

QCoro::Task<> PairingView::runPairing(QPointer<PairingView> view, SyncController* controller, QString text)
{
    // Success and failure end alike: the controller publishes the outcome, the form only stops waiting.
    co_await controller->pair(std::move(text));
    if (view)
        view->setBusy(false);
}

void PairingView::setBusy(bool busy)
{
    m_busy = busy;
    m_pairRow->setTitle(busy ? QStringLiteral("Pairing…") : QStringLiteral("Pair"));
}

void PairingView::refresh()
{
    const std::optional<QString> error = m_controller.lastError();
    m_errorLine->setText(error.value_or(QString()));
    m_errorLine->setVisible(error.has_value());
}

} // namespace quandrel
