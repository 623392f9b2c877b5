// Needs a session bus of its own: CTest runs it inside `dbus-run-session` (see CMakeLists.txt).

#include "app/AppTestSupport.h"

#include "Quandrel/app/BuildVersion.h"
#include "Quandrel/app/instance/AppDelegate.h"
#include "Quandrel/app/instance/InstanceBus.h"
#include "Quandrel/core/util/ProgramLog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrent>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <cstdlib>
#include <vector>

namespace quandrel {
namespace {

// The running instance of these checks: the delegate on the test's session connection, with handlers that
// record what would reach the controller.
class InstanceBusChecks : public ::testing::Test {
protected:
    // Runs once for the whole suite: the name on the bus is claimed a single time and stays with
    // this process, so each test meets an instance that is already running. The handlers only
    // append to s_calls.
    static void SetUpTestSuite()
    {
        test::application();
        s_delegate = new AppDelegate({
            .open = [](const QList<QUrl>& urls) { s_calls.push_back({QStringLiteral("open"), urls}); },
            .sendToInbox = [](const QList<QUrl>& urls) { s_calls.push_back({QStringLiteral("sendToInbox"), urls}); },
            .activate = [] { s_calls.push_back({QStringLiteral("activate"), {}}); },
        });
        s_role = InstanceBus::claim(QDBusConnection::sessionBus(), *s_delegate);
    }

    // Without the primary role no call would reach the handlers, so the assertion ends each test
    // here before its body runs. The record is shared by the suite and has to be emptied for each
    // test.
    void SetUp() override
    {
        ASSERT_EQ(s_role, InstanceBus::Role::primary) << "no private session bus (run through dbus-run-session)";
        s_calls.clear();
    }

    // One recorded hand-over: which handler ran and with which URLs, in order. Equality lets whole
    // records be compared at once, and PrintTo makes a failed comparison readable.
    struct Call {
        QString what;
        QList<QUrl> urls;
        friend bool operator==(const Call&, const Call&) = default;
        friend void PrintTo(const Call& call, std::ostream* out)
        {
            *out << call.what.toStdString() << "(" << QUrl::toStringList(call.urls).join(QLatin1Char(' ')).toStdString()
                 << ")";
        }
    };

    // Runs `work` on another thread with a connection of its own (a second process in all but name) while this
    // thread serves the calls; returns what `work` returned.
    template <typename Work>
    static auto asSecondInstance(Work work)
    {
        // Qt keeps connections by name and returns the existing one when a name is used again. The
        // counter gives each call a fresh name, such as second-1 and then second-2, and so a
        // separate peer on the bus.
        static std::atomic<int> connections{0};
        const QString name = QStringLiteral("second-%1").arg(++connections);
        auto future = QtConcurrent::run([name, work] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            auto result = work(bus);
            QDBusConnection::disconnectFromBus(name);
            return result;
        });
        // Waiting this way keeps the event loop of the main thread running, which is what answers
        // the calls of the other thread. Going straight to result() would block this thread while
        // the work waits for its reply.
        EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 15000));
        return future.result();
    }

    static QString forward(const LaunchRequest& request)
    {
        // The request is captured by value because the work runs on another thread. An empty
        // string as the result means that the hand-over succeeded.
        return asSecondInstance([request](QDBusConnection bus) { return InstanceBus::forward(bus, request); });
    }

    // Sends a method call as any other program on the bus could, without going through forward.
    // That reaches interfaces and arguments which forward may not produce. The result is the error
    // message of the reply, or an empty string when the call was accepted.
    static QString callRaw(const QString& interface, const QString& method, const QVariantList& arguments)
    {
        return asSecondInstance([=](QDBusConnection bus) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(InstanceBus::serviceName, InstanceBus::objectPath, interface, method);
            call.setArguments(arguments);
            const QDBusMessage reply = bus.call(call);
            return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
        });
    }

    // The hand-overs are tasks on the main thread: let them run.
    static std::vector<Call> settled()
    {
        // The reply can arrive before the handler has run, so events are processed for another 50
        // ms. The returned copy holds everything recorded since the last clear, not just the
        // latest call.
        QTest::qWait(50);
        return s_calls;
    }

    static inline AppDelegate* s_delegate = nullptr;
    static inline InstanceBus::Role s_role = InstanceBus::Role::noBus;
    static inline std::vector<Call> s_calls;
};

// The space in the folder name makes the tests notice a path that is encoded or decoded once too
// often: fully encoded it reads in%20box.
const QUrl fileA = QUrl::fromLocalFile(QStringLiteral("/tmp/in box/a.pdf"));
const QUrl fileB = QUrl::fromLocalFile(QStringLiteral("/tmp/b.txt"));
const QString pairingLink = QStringLiteral("quandrel://pair?t=abc#k=XYZ");

TEST_F(InstanceBusChecks, ASecondStartFindsTheNameTaken)
{
    // The main connection has held the name since the suite was set up, so a claim from a
    // different connection must come back as secondary. The other delegate needs no handlers, as
    // no call is meant for it.
    const InstanceBus::Role role = asSecondInstance([](QDBusConnection bus) {
        AppDelegate other({});
        return InstanceBus::claim(bus, other);
    });
    EXPECT_EQ(role, InstanceBus::Role::secondary);
}

TEST_F(InstanceBusChecks, ForwardedLinksAndFilesAreOpenedInOrder)
{
    LaunchRequest request;
    // A link stands between two files, so the expected record proves that the order survives and
    // that all three arrive in one call, not grouped by kind. The query and fragment of the link
    // must arrive unchanged too.
    request.uris = {fileA.toString(QUrl::FullyEncoded), pairingLink, fileB.toString(QUrl::FullyEncoded)};
    EXPECT_EQ(forward(request), QString());
    EXPECT_EQ(settled(), (std::vector<Call>{{QStringLiteral("open"), {fileA, QUrl(pairingLink), fileB}}}));
}

TEST_F(InstanceBusChecks, ASecondStartWithoutArgumentsActivates)
{
    // A default request has no URIs and doesn't ask to send, which leaves only bringing the
    // running instance forward.
    EXPECT_EQ(forward(LaunchRequest{}), QString());
    EXPECT_EQ(settled(), (std::vector<Call>{{QStringLiteral("activate"), {}}}));
}

TEST_F(InstanceBusChecks, ASecondStartWithSendSendsTheFilesToTheInbox)
{
    LaunchRequest request;
    // This flag alone changes the target: the same kind of URIs without it would go to open.
    request.send = true;
    request.uris = {fileA.toString(QUrl::FullyEncoded), fileB.toString(QUrl::FullyEncoded)};
    EXPECT_EQ(forward(request), QString());
    EXPECT_EQ(settled(), (std::vector<Call>{{QStringLiteral("sendToInbox"), {fileA, fileB}}}));
}

TEST_F(InstanceBusChecks, SendToQuandrelTakesFileUrlsElsePaths)
{
    struct SendCase {
        const char* name;
        QStringList texts;
        QList<QUrl> urls;
    };
    const std::vector<SendCase> cases = {
        {"all file URLs", {fileA.toString(), fileB.toString()}, {fileA, fileB}},
        {"paths", {QStringLiteral("/tmp/in box/a.pdf"), QStringLiteral("/tmp/b.txt")}, {fileA, fileB}},
        {"not all file URLs: every text is a path",
         {fileB.toString(), QStringLiteral("/tmp/in box/a.pdf")},
         {QUrl::fromLocalFile(fileB.toString()), fileA}},
        {"nothing: still handed over, so the inbox is made", {}, {}},
    };
    for (const SendCase& sendCase : cases) {
        SCOPED_TRACE(sendCase.name);
        s_calls.clear();
        EXPECT_EQ(callRaw(InstanceBus::sendInterface, QStringLiteral("SendToQuandrel"), {sendCase.texts}), QString());
        EXPECT_EQ(settled(), (std::vector<Call>{{QStringLiteral("sendToInbox"), sendCase.urls}}));
    }
}

TEST_F(InstanceBusChecks, TheDesktopActionSendsItsFiles)
{
    // The action's parameter is a list of variants, here with a single one that wraps the whole
    // list of files, hence the QDBusVariant around the QStringList.
    const QVariantList parameter{QVariant::fromValue(QDBusVariant(QStringList{fileA.toString()}))};
    EXPECT_EQ(callRaw(InstanceBus::applicationInterface, QStringLiteral("ActivateAction"),
                      {QStringLiteral("send-to-quandrel"), parameter, QVariantMap()}),
              QString());
    EXPECT_EQ(settled(), (std::vector<Call>{{QStringLiteral("sendToInbox"), {fileA}}}));

    // An unknown action is answered without an error but reaches no handler. The record is cleared
    // first because the send above is still in it.
    s_calls.clear();
    EXPECT_EQ(callRaw(InstanceBus::applicationInterface, QStringLiteral("ActivateAction"),
                      {QStringLiteral("quit-everything"), QVariantList(), QVariantMap()}),
              QString());
    EXPECT_TRUE(settled().empty());
}

TEST_F(InstanceBusChecks, OpenLeavesOutWhatIsNeitherALinkNorAFileAndLogsIt)
{
    // Removing the old log ensures that the message found below was written by this call and not
    // by an earlier test.
    QFile::remove(QString::fromStdString(logFilePath().string()));
    EXPECT_EQ(callRaw(InstanceBus::applicationInterface, QStringLiteral("Open"),
                      {QStringList{QStringLiteral("https://example.com/x"), QStringLiteral("SECRET-TOKEN"),
                                   fileA.toString()},
                       QVariantMap()}),
              QString());
    EXPECT_EQ(settled(), (std::vector<Call>{{QStringLiteral("open"), {fileA}}}));
    const std::string log = readLogFile();
    EXPECT_NE(log.find("neither a quandrel link nor a file"), std::string::npos) << log;
    // The log says that something was left out but must not quote it, since a rejected text may
    // hold a secret.
    EXPECT_EQ(log.find("SECRET-TOKEN"), std::string::npos);

    // When nothing usable is left, the handler isn't called with an empty list, and the instance
    // isn't activated instead.
    s_calls.clear();
    EXPECT_EQ(callRaw(InstanceBus::applicationInterface, QStringLiteral("Open"),
                      {QStringList{QStringLiteral("mailto:x@example.com")}, QVariantMap()}),
              QString());
    EXPECT_TRUE(settled().empty());
}

// The real executable as the second start: it hands its arguments over and ends with status 0, or 1 when an
// argument was neither a link nor a file. Skipped where the build has no `quandrel`.
TEST_F(InstanceBusChecks, TheExecutableForwardsItsArgumentsAndEnds)
{
    const char* executable = std::getenv("QUANDREL_EXECUTABLE");
    if (!executable || !*executable)
        GTEST_SKIP() << "QUANDREL_EXECUTABLE is not set";
    QTemporaryDir dir;
    // The file has to exist, because the program tells a file from a stray word by that. The name
    // no-such-file is never created, so it counts as neither a link nor a file.
    QFile file(dir.filePath(QStringLiteral("report.pdf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    struct Run {
        QStringList arguments;
        int exitCode;
        std::vector<Call> calls;
    };
    const QUrl report = QUrl::fromLocalFile(file.fileName());
    // A bad argument doesn't hold back the good ones: no-such-file with report.pdf still opens the
    // report, but ends with status 1. On its own it gives status 1 and no call at all, not even
    // the activation that an empty command line causes.
    const std::vector<Run> runs = {
        {{QStringLiteral("report.pdf"), pairingLink}, 0, {{QStringLiteral("open"), {report, QUrl(pairingLink)}}}},
        {{}, 0, {{QStringLiteral("activate"), {}}}},
        {{QStringLiteral("--send"), file.fileName()}, 0, {{QStringLiteral("sendToInbox"), {report}}}},
        {{QStringLiteral("no-such-file"), QStringLiteral("report.pdf")}, 1, {{QStringLiteral("open"), {report}}}},
        {{QStringLiteral("no-such-file")}, 1, {}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.arguments.join(QLatin1Char(' ')).toStdString());
        s_calls.clear();
        QProcess second;
        // The bare name report.pdf only resolves to the expected URL if the second program starts
        // in this folder.
        second.setWorkingDirectory(dir.path());
        second.start(QString::fromLocal8Bit(executable), run.arguments);
        ASSERT_TRUE(second.waitForStarted());
        // The second program waits for an answer from this very thread, so the event loop must run
        // until it ends. QProcess::waitForFinished would block the thread that has to reply.
        EXPECT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 15000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), run.exitCode) << second.readAllStandardError().toStdString();
        EXPECT_EQ(settled(), run.calls);
    }
}

// --help and --version answer at once, with a display or without, whatever else is given and whether or not an
// instance runs (this one does): status 0, their text on the standard output, nothing started in the home folder.
TEST_F(InstanceBusChecks, HelpAndVersionAnswerBeforeAnythingStarts)
{
    const char* executable = std::getenv("QUANDREL_EXECUTABLE");
    if (!executable || !*executable)
        GTEST_SKIP() << "QUANDREL_EXECUTABLE is not set";
    const QString version = QStringLiteral("quandrel %1\n").arg(QString::fromLatin1(buildVersion));
    struct Run {
        QStringList arguments;
        bool display;
        QString output; // the whole output, or its first line followed by "…"
    };
    const QString usage = QStringLiteral("Usage: quandrel [LINK | FILE]...\n…");
    const std::vector<Run> runs = {
        {{QStringLiteral("--help")}, true, usage},
        {{QStringLiteral("--help")}, false, usage},
        {{QStringLiteral("-h"), pairingLink}, true, usage},
        {{QStringLiteral("--version")}, true, version},
        {{QStringLiteral("--version")}, false, version},
        {{QStringLiteral("--send"), QStringLiteral("a.pdf"), QStringLiteral("--version")}, true, version},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE((run.arguments.join(QLatin1Char(' ')) + (run.display ? QString() : QStringLiteral(", no display")))
                         .toStdString());
        // Each run gets an empty folder as both its home and its working directory, so whatever it
        // leaves behind in either shows up in the listing at the end.
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        // All three are removed first so that the display of the machine running the tests can't
        // leak in. Runs with a display then get the offscreen platform, and the others have
        // nothing to connect to.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        if (run.display)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home.path());
        process.start(QString::fromLocal8Bit(executable), run.arguments);
        ASSERT_TRUE(process.waitForStarted());
        EXPECT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000));
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
        // The mark at the end is cut off before comparing, which leaves the first line with its
        // newline as the required start. Without the mark the whole output must match.
        if (run.output.endsWith(QStringLiteral("…")))
            EXPECT_TRUE(output.startsWith(run.output.chopped(1))) << output.toStdString();
        else
            EXPECT_EQ(output, run.output);
        EXPECT_EQ(errors, QString());
        // Hidden entries are listed too, so a new .config or .cache folder would fail the check.
        EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
    // The record isn't cleared between the runs, so this one check at the end covers them all.
    EXPECT_TRUE(settled().empty()) << "an answering start handed something to the running instance";
}

} // namespace
} // namespace quandrel
