// The window program asked for its version or its help where no display can
// be opened (a server, a terminal over ssh): it answers and opens nothing.

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

TEST(CommandLine, VersionAndHelpNeedNoDisplay) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // The platform a desktop session uses; with no display to open it fails.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const struct {
        const char* argument;
        QString outStart;
    } cases[] = {
        {"--version", QStringLiteral("KeePassToVLT " KEEPASSTOVLT_VERSION "\n")},
        {"--help", QStringLiteral("Usage: KeePassToVLT [--help | --version]\n")},
        {"-h", QStringLiteral("Usage: KeePassToVLT [--help | --version]\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KEEPASSTOVLT_PATH), {QString::fromLatin1(c.argument)});
        ASSERT_TRUE(process.waitForFinished(20000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(process.exitCode(), 0) << err.toStdString();
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        EXPECT_TRUE(out.startsWith(c.outStart)) << out.toStdString();
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
}
