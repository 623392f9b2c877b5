#pragma once

// What a start of `quandrel ARGS…` asks for: links and files to open (the desktop entry's `%U`), files to send
// to the inbox (`--send`, the desktop action "Send to Quandrel"), or, without arguments, the window.

#include <QDir>
#include <QString>
#include <QStringList>

namespace quandrel {

struct LaunchRequest {
    // `--send`: the files go straight to the inbox (SendToQuandrel) instead of being opened (Open).
    bool send = false;
    // Absolute URLs, in the order given: "quandrel:" links as they are, files as file URLs.
    QStringList uris;
    // How many arguments were neither a link nor an existing file; they are not forwarded.
    int rejected = 0;

    bool empty() const { return uris.isEmpty() && rejected == 0; }

    // `arguments` without the program name; relative paths are resolved against `workingDirectory`.
    static LaunchRequest parse(const QStringList& arguments, const QDir& workingDirectory);
};

} // namespace quandrel
