/*
 * Turns opening at login on and off by writing or deleting one autostart entry. The file itself is
 * the whole state: isEnabled reads it afresh, and nothing is cached between calls. setEnabled
 * builds the entry from the executable fixed at construction, which passes through entryText and
 * execValue on its way to the file. Reading and writing both take the location from entryPath, so
 * they act on the same file.
 */
#include "Quandrel/app/desktop/LoginItem.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>
#include <system_error>

namespace quandrel {

namespace {

std::runtime_error failure(const std::filesystem::path& path, const QString& reason) {
    return std::runtime_error("Could not change " + path.string() + ": " + reason.toStdString());
}

// The value of `key` in the [Desktop Entry] group; empty when absent.
QString desktopEntryValue(const QByteArray& contents, QByteArrayView key) {
    // Keys count only between the [Desktop Entry] header and the next header, so a Hidden in
    // another group has no effect.
    bool inMainGroup = false;
    for (const QByteArray& raw : contents.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith('#')) {
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        // Spaces around the = are dropped, so "Hidden = true" gives "true". The first match wins.
        if (equals > 0 && line.left(equals).trimmed() == key) {
            return QString::fromUtf8(line.mid(equals + 1).trimmed());
        }
    }
    return {};
}

} // namespace

LoginItem::LoginItem(std::filesystem::path autostartFolder, QString executable)
    : m_folder(std::move(autostartFolder)), m_executable(std::move(executable)) {}

std::filesystem::path LoginItem::defaultAutostartFolder() {
    // GenericConfigLocation follows $XDG_CONFIG_HOME and falls back to ~/.config, as the specification asks.
    return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString()) /
           "autostart";
}

QString LoginItem::runningExecutable() {
    // Qt can tell the program's path only once the application object exists.
    return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
}

std::filesystem::path LoginItem::entryPath() const {
    return m_folder / entryName;
}

bool LoginItem::isEnabled() const {
    QFile file(QString::fromStdString(entryPath().string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // A missing Hidden gives an empty text, which counts as enabled.
    return desktopEntryValue(file.readAll(), "Hidden") != QLatin1String("true");
}

void LoginItem::setEnabled(bool enabled) {
    const std::filesystem::path path = entryPath();
    const QString qtPath = QString::fromStdString(path.string());
    if (!enabled) {
        std::error_code error;
        // The link itself is looked at, not its target, so a dangling symlink is still removed. An
        // entry that is already gone counts as success.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            return;
        }
        std::filesystem::remove(path, error);
        if (error) {
            throw failure(path, QString::fromStdString(error.message()));
        }
        return;
    }

    // Enabling rewrites the entry even when one exists, which clears a Hidden=true left in it.
    std::error_code error;
    std::filesystem::create_directories(m_folder, error);
    if (error) {
        throw failure(path, QString::fromStdString(error.message()));
    }
    QSaveFile file(qtPath);
    if (!file.open(QIODevice::WriteOnly)) {
        throw failure(path, file.errorString());
    }
    const QByteArray text = entryText(m_executable).toUtf8();
    // Until commit succeeds an existing entry stays as it was. A short write skips the commit, and
    // QSaveFile then discards its temporary file.
    if (file.write(text) != text.size() || !file.commit()) {
        throw failure(path, file.errorString());
    }
}

QString LoginItem::entryText(const QString& executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quandrel\n"
                          "Comment=Keeps ~/Quandrel in sync\n"
                          "Exec=%1\n"
                          "Icon=app.quandrel.mac\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execValue(executable));
}

QString LoginItem::execValue(const QString& executable) {
    // Inside double quotes the Exec key reserves ", `, $ and \ (each escaped with a backslash); the whole value is
    // then a desktop-file string, in which a backslash is written twice. A field code would need %%.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`%");
    bool needsQuotes = false;
    for (const QChar c : executable) {
        needsQuotes = needsQuotes || reserved.contains(c);
    }
    QString value;
    for (const QChar c : executable) {
        if (c == u'%') {
            value += QStringLiteral("%%");
        } else if (c == u'\n') {
            value += QStringLiteral("\\n");
        } else if (needsQuotes && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) {
            // The path a$b is written as "a\\$b": reading the string leaves "a\$b", and reading
            // the quoted argument gives a$b. A backslash itself takes four, since both levels
            // double it.
            value += (c == u'\\') ? QStringLiteral("\\\\\\\\") : QStringLiteral("\\\\") + c;
        } else {
            value += c;
        }
    }
    return needsQuotes ? u'"' + value + u'"' : value;
}

} // namespace quandrel
