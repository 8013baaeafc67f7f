#pragma once

// Runs the built kdb2vlt as a user runs it from a script: a separate process
// with arguments and environment variables, standard input a pipe and never a
// terminal. Every test of the program in this folder starts it through here.

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace testsupport {
class TestServer;
}

namespace clitest {

// Every member has an initializer, so a designated list names only what a
// test sets.
struct Kdb2vltRun {
    QStringList args{};
    // Set on top of this process's environment. The secrets kdb2vlt reads
    // (KDB_PASSWORD, VLT_PASSWORD, VLT_ACCESS_KEY) are first taken out of it,
    // so a run has exactly the secrets its test gives it.
    QMap<QString, QString> env{};
    QByteArray input{};                            // standard input holds this, then ends
    QString workingDirectory{};                    // empty: the test's own
    QString program{};                             // empty: the built kdb2vlt
    std::function<void()> childSetup{};            // runs in the child before kdb2vlt starts
    std::function<bool(QProcess&)> whileRunning{}; // called every 20 ms until it returns false
    int timeoutMs = 60000;                         // then the run is killed and the test fails
};

struct Kdb2vltResult {
    int exitCode = -1; // -1: it did not start, did not end in time, or a signal ended it
    QByteArray outBytes;
    QByteArray errBytes;
    QString out; // the outputs read as UTF-8
    QString err;
};

[[nodiscard]] Kdb2vltResult runKdb2vlt(const Kdb2vltRun& run);

// "--url", "--domain" and "--user" of the test server's default user, and
// "--cacert" with the server's CA when it serves HTTPS.
[[nodiscard]] QStringList loginArgs(const testsupport::TestServer& server);

// KDB_PASSWORD as given, and the test server's password and access key.
[[nodiscard]] QMap<QString, QString> allSecrets(const QString& kdbPassword);

} // namespace clitest
