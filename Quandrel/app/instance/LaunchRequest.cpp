#include "Quandrel/app/instance/LaunchRequest.h"

#include <QFileInfo>
#include <QUrl>

namespace quandrel {

namespace {

const QString sendOption = QStringLiteral("--send");

// A URL text with a scheme of its own, as opposed to a path; a lone letter before ":" is no scheme here.
bool looksLikeUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme().size() > 1 && !text.startsWith(QLatin1Char('/'));
}

} // namespace

LaunchRequest LaunchRequest::parse(const QStringList& arguments, const QDir& workingDirectory)
{
    LaunchRequest request;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument == sendOption) {
            request.send = true;
            continue;
        }
        // An existing file wins over a reading as a URL ("notes:v2.txt" in the working directory is a file).
        const QFileInfo file(workingDirectory, argument);
        if (!argument.isEmpty() && file.exists()) {
            request.uris.append(QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded));
            continue;
        }
        if (looksLikeUrl(argument)) {
            const QUrl url(argument, QUrl::StrictMode);
            // Links of the scheme go to pairing; file URLs name files. Any other URL is not ours to open. The
            // text goes on unchanged: the running instance reads the link exactly as it was given.
            if (url.scheme() == QLatin1String("quandrel") || url.isLocalFile())
                request.uris.append(argument);
            else
                ++request.rejected;
            continue;
        }
        ++request.rejected;
    }
    return request;
}

} // namespace quandrel
