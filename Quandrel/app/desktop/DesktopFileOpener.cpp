/*
 * Starts one xdg-open process for each call and returns without waiting for it. The process object
 * deletes itself through one of two handlers: finished for a process that ran, errorOccurred for
 * one that never started. A failure leaves a line in the program log.
 */
#include "Quandrel/app/desktop/DesktopFileOpener.h"

#include "Quandrel/core/util/ProgramLog.h"

#include <QProcess>
#include <QString>
#include <QUrl>

#include <string>

namespace quandrel {

void DesktopFileOpener::openUrl(const QUrl& url)
{
    // Without a parent: on desktops it does not know, xdg-open runs the chosen application in the foreground, and
    // quitting Quandrel must not end the user's file manager. A process still running at quit is left to run.
    auto* process = new QProcess;
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({QString::fromLatin1(url.toEncoded())});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Captured by value in both handlers, because they run after this call has returned and the
    // caller's url may be gone.
    const std::string shown = (url.isLocalFile() ? url.toLocalFile() : url.toDisplayString()).toStdString();
    QObject::connect(process, &QProcess::finished, process,
                     [process, shown](int exitCode, QProcess::ExitStatus exitStatus) {
                         if (exitStatus != QProcess::NormalExit || exitCode != 0)
                             appendToLogFile("Could not open " + shown +
                                             ": no application on this computer opened it (xdg-open " +
                                             (exitStatus == QProcess::NormalExit
                                                  ? "exited with status " + std::to_string(exitCode)
                                                  : std::string("crashed")) +
                                             ")\n");
                         process->deleteLater();
                     });
    // A process that fails to start never emits finished, so this handler must log and delete it.
    // After a crash finished follows as well; returning early for other errors keeps that case to
    // one log line and one cleanup.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, shown](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        appendToLogFile("Could not open " + shown + ": xdg-open could not be started (" +
                        process->errorString().toStdString() + ")\n");
        process->deleteLater();
    });
    process->start();
}

void DesktopFileOpener::open(const std::filesystem::path& file)
{
    if (file.empty())
        return;
    openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

} // namespace quandrel
