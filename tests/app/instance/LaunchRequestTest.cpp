/*
 * Runs a table of command lines through LaunchRequest::parse against a temporary folder and
 * compares the send flag, the resulting URIs and the number of refused arguments. The folder is
 * filled with real files first, because the same text is accepted or refused depending on whether
 * it names an existing file. Expected file URLs are built from that folder's path, so the table
 * can only be set up once the folder exists.
 */
#include "Quandrel/app/instance/LaunchRequest.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace quandrel {
namespace {

struct ArgumentsCase {
    const char* name;
    QStringList arguments;
    bool send;
    QStringList uris; // "@/" stands for the working directory
    int rejected;
};

TEST(LaunchRequestTest, TurnsArgumentsIntoLinksAndFileUrls)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The odd names carry cases: a space that must be encoded, a colon that could read as a URL
    // scheme, and a file called like the option, which becomes a file only after "--".
    for (const char* name : {"a.pdf", "b c.txt", "notes:v2.txt", "--send"}) {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString fileUrlOf = QUrl::fromLocalFile(dir.path()).toString(QUrl::FullyEncoded) + QLatin1Char('/');
    // The escaped plus sign and the fragment would show any decoding or re-encoding, since URIs
    // are compared as plain strings.
    const QString link = QStringLiteral("quandrel://pair?t=abc%2Bdef#k=XYZ");

    const std::vector<ArgumentsCase> cases = {
        {"nothing: show the window", {}, false, {}, 0},
        {"a link stays as given", {link}, false, {link}, 0},
        {"relative and absolute files become file URLs in order",
         {QStringLiteral("b c.txt"), dir.filePath(QStringLiteral("a.pdf"))},
         false,
         {fileUrlOf + QStringLiteral("b%20c.txt"), fileUrlOf + QStringLiteral("a.pdf")},
         0},
        {"a file URL stays as given", {fileUrlOf + QStringLiteral("a.pdf")}, false, {fileUrlOf + QStringLiteral("a.pdf")}, 0},
        {"an existing file wins over a URL reading", {QStringLiteral("notes:v2.txt")}, false,
         {fileUrlOf + QStringLiteral("notes:v2.txt")}, 0},
        {"a web link, a missing file and an empty text are left out",
         {QStringLiteral("https://example.com/x"), QStringLiteral("missing.txt"), QString(), link},
         false,
         {link},
         3},
        {"a pasted token is neither", {QStringLiteral("QNDR-1234-abcd")}, false, {}, 1},
        {"--send sends the files", {QStringLiteral("--send"), QStringLiteral("a.pdf")}, true,
         {fileUrlOf + QStringLiteral("a.pdf")}, 0},
        {"after -- an option is a file name", {QStringLiteral("--"), QStringLiteral("--send")}, false,
         {fileUrlOf + QStringLiteral("--send")}, 0},
    };
    for (const ArgumentsCase& argumentsCase : cases) {
        // Names the row in a failure; the EXPECT checks let later rows run.
        SCOPED_TRACE(argumentsCase.name);
        const LaunchRequest request = LaunchRequest::parse(argumentsCase.arguments, QDir(dir.path()));
        EXPECT_EQ(request.send, argumentsCase.send);
        EXPECT_EQ(request.uris, argumentsCase.uris);
        EXPECT_EQ(request.rejected, argumentsCase.rejected);
    }
}

} // namespace
} // namespace quandrel
