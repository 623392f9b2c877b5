/*
 * Sorts the texts that arrive from other programs into URLs and passes them to the handlers.
 * Filtering happens at once, but the handler call is posted to the event loop, so a D-Bus caller
 * gets its answer without waiting for the handler's work. The delegate is the context of each
 * posted call, so Qt drops calls still pending when it is destroyed. An unset handler is skipped.
 */
#include "Quandrel/app/instance/AppDelegate.h"

#include "Quandrel/core/util/ProgramLog.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QMetaObject>

#include <string>

namespace quandrel {

namespace {

// The texts inside one D-Bus variant: a text, a list of texts, or either still wrapped by the D-Bus reader.
QStringList textsOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return textsOf(value.value<QDBusVariant>().variant());
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        // A list that QtDBus has not decoded yet arrives as a QDBusArgument; one that is not an
        // array gives no texts.
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentType() == QDBusArgument::ArrayType)
            return qdbus_cast<QStringList>(argument);
        return {};
    }
    if (value.metaType() == QMetaType::fromType<QString>())
        return {value.toString()};
    if (value.metaType() == QMetaType::fromType<QStringList>())
        return value.toStringList();
    return {};
}

} // namespace

AppDelegate::AppDelegate(Handlers handlers, QObject* parent) : QObject(parent), m_handlers(std::move(handlers)) {}

void AppDelegate::open(const QStringList& uris)
{
    QList<QUrl> urls;
    int ignored = 0;
    for (const QString& text : uris) {
        const QUrl url(text);
        // QUrl lowercases the scheme, so QUANDREL: links pass too. A bare path has no scheme and
        // is counted as ignored.
        if (url.isValid() && (url.scheme() == QLatin1String("quandrel") || url.isLocalFile()))
            urls.append(url);
        else
            ++ignored;
    }
    // The text itself stays out of the log: a pasted pairing token is a secret.
    if (ignored > 0)
        appendToLogFile("Open: ignored " + std::to_string(ignored) +
                        (ignored == 1 ? " item that is" : " items that are") + " neither a quandrel link nor a file\n");
    if (urls.isEmpty())
        return;
    QMetaObject::invokeMethod(
        this, [this, urls] {
            if (m_handlers.open)
                m_handlers.open(urls);
        },
        Qt::QueuedConnection);
}

QList<QUrl> AppDelegate::urlsFromSentTexts(const QStringList& texts)
{
    QList<QUrl> urls;
    bool allFileUrls = !texts.isEmpty();
    for (const QString& text : texts) {
        const QUrl url(text);
        if (!url.isValid() || !url.isLocalFile()) {
            allFileUrls = false;
            break;
        }
        urls.append(url);
    }
    if (allFileUrls)
        return urls;
    urls.clear();
    for (const QString& path : texts)
        urls.append(QUrl::fromLocalFile(path));
    return urls;
}

void AppDelegate::sendToQuandrel(const QStringList& texts)
{
    sendToInbox(urlsFromSentTexts(texts));
}

void AppDelegate::sendToInbox(const QList<QUrl>& urls)
{
    QMetaObject::invokeMethod(
        this, [this, urls] {
            if (m_handlers.sendToInbox)
                m_handlers.sendToInbox(urls);
        },
        Qt::QueuedConnection);
}

void AppDelegate::activate()
{
    QMetaObject::invokeMethod(
        this, [this] {
            if (m_handlers.activate)
                m_handlers.activate();
        },
        Qt::QueuedConnection);
}

void AppDelegate::activateAction(const QString& name, const QVariantList& parameter)
{
    if (name == QLatin1String(sendAction)) {
        QStringList texts;
        // The texts of all parameters are joined, so they make one hand-over; values of other
        // types add nothing.
        for (const QVariant& value : parameter)
            texts.append(textsOf(value));
        sendToQuandrel(texts);
        return;
    }
    // The name comes from the caller, so at most 80 characters of it reach the log.
    appendToLogFile("ActivateAction: no action named " + name.left(80).toStdString() + "\n");
}

} // namespace quandrel
