/*
 * Starts a program, by default the built kdb2vlt, as a child process and returns its exit code and
 * both outputs. The program gets this process's environment, minus the three secrets, plus
 * whatever the test adds. It reads the given input and then end of file, and must end before a
 * deadline. loginArgs and allSecrets build the arguments and variables that point a run at a
 * TestServer's default user.
 */
#include "Kdb2vltRun.h"

#include "TestServer.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace clitest {

Kdb2vltResult runKdb2vlt(const Kdb2vltRun& run) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The secrets are removed before run.env is applied, so a secret reaches the child only when
    // the test passes it in run.env.
    for (const char* name : {"KDB_PASSWORD", "VLT_PASSWORD", "VLT_ACCESS_KEY"}) {
        env.remove(QString::fromLatin1(name));
    }
    for (auto it = run.env.cbegin(); it != run.env.cend(); ++it) {
        env.insert(it.key(), it.value());
    }
    process.setProcessEnvironment(env);
    if (!run.workingDirectory.isEmpty()) {
        process.setWorkingDirectory(run.workingDirectory);
    }
    if (run.childSetup) {
        process.setChildProcessModifier(run.childSetup);
    }
    process.start(run.program.isEmpty() ? QStringLiteral(KDB2VLT_PATH) : run.program, run.args);
    Kdb2vltResult result;
    // If the program never starts, exitCode keeps its initializer -1, the outputs stay empty, and
    // the test is marked failed without stopping.
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << "kdb2vlt did not start";
        return result;
    }
    if (!run.input.isEmpty()) {
        process.write(run.input);
    }
    // Closing the pipe gives the child end of file, so a program that reads standard input does
    // not wait for more.
    process.closeWriteChannel();
    const QDeadlineTimer deadline(run.timeoutMs);
    bool watching = static_cast<bool>(run.whileRunning);
    // While whileRunning keeps returning true, the wait is cut into 20 ms steps so it can be
    // called between them. After it returns false, each wait lasts the rest of the deadline.
    while (!process.waitForFinished(watching ? 20 : static_cast<int>(deadline.remainingTime()))) {
        if (deadline.hasExpired()) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << "kdb2vlt did not end within " << run.timeoutMs / 1000 << " s";
            return result;
        }
        if (watching) {
            watching = run.whileRunning(process);
        }
    }
    // A process ended by a signal or a crash reports -1 rather than whatever exitCode() holds.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.outBytes = process.readAllStandardOutput();
    result.errBytes = process.readAllStandardError();
    result.out = QString::fromUtf8(result.outBytes);
    result.err = QString::fromUtf8(result.errBytes);
    return result;
}

QStringList loginArgs(const testsupport::TestServer& server) {
    QStringList args{QStringLiteral("--url"),    QString::fromStdString(server.baseUrl()),
                     QStringLiteral("--domain"), QString::fromLatin1(testsupport::kDomain),
                     QStringLiteral("--user"),   QString::fromLatin1(testsupport::kUser)};
    // --cacert is added only for an HTTPS server, and then with the CA file from the server's
    // options.
    if (server.https()) {
        args << QStringLiteral("--cacert") << QString::fromStdString(server.options().caFile);
    }
    return args;
}

QMap<QString, QString> allSecrets(const QString& kdbPassword) {
    return {{QStringLiteral("KDB_PASSWORD"), kdbPassword},
            {QStringLiteral("VLT_PASSWORD"), QString::fromLatin1(testsupport::kPassword)},
            {QStringLiteral("VLT_ACCESS_KEY"), QString::fromLatin1(testsupport::kAccessKey)}};
}

} // namespace clitest
