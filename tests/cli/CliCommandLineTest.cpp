// kdb2vlt's command line as a whole: one help and usage behaviour for every
// command, data on standard output, messages on standard error with a single
// "Error: " prefix. The program runs as a user runs it, without a terminal.

#include "Kdb2vltRun.h"
#include "QtPrinters.h"
#include "TestKdb.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using clitest::Kdb2vltResult;

// With a master password the run has all three secrets, without one none.
Kdb2vltResult kdb2vlt(const QStringList& args, const QString& kdbPassword = QString()) {
    return clitest::runKdb2vlt(
        {.args = args, .env = kdbPassword.isNull() ? QMap<QString, QString>() : clitest::allSecrets(kdbPassword)});
}

const QStringList commands{QStringLiteral("list"), QStringLiteral("safeboxes"), QStringLiteral("import")};

// The option names a help text advertises ("-h", "--help", "--url", ...), each
// with whether it takes a value.
QList<QPair<QString, bool>> advertisedOptions(const QString& help) {
    QList<QPair<QString, bool>> options;
    const QRegularExpression line(QStringLiteral("^  (-[^ ].*?)(?:  |$)"), QRegularExpression::MultilineOption);
    for (const QRegularExpressionMatch& m : line.globalMatch(help)) {
        const QString names = m.captured(1);
        const bool takesValue = names.contains(QLatin1Char('<'));
        for (QString name : names.split(QStringLiteral(", "))) {
            options.append({name.section(QLatin1Char(' '), 0, 0), takesValue});
        }
    }
    return options;
}

} // namespace

// "COMMAND --help", "COMMAND -h", "COMMAND -help" (a word after one dash is a
// long option in every command) and "help COMMAND" print the same help, on
// standard output, beginning with a usage line that names the command.
TEST(CliHelp, EveryCommandHasOneHelpThatNamesIt) {
    for (const QString& command : commands) {
        SCOPED_TRACE(command.toStdString());
        const Kdb2vltResult help = kdb2vlt({command, QStringLiteral("--help")});
        EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
        EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
        EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: kdb2vlt ") + command + QLatin1Char(' ')))
            << help.out.toStdString();
        for (const QStringList& same :
             {QStringList{command, QStringLiteral("-h")}, QStringList{command, QStringLiteral("-help")},
              QStringList{QStringLiteral("help"), command}}) {
            const Kdb2vltResult other = kdb2vlt(same);
            EXPECT_EQ(other.exitCode, 0) << same.join(u' ').toStdString();
            EXPECT_EQ(other.out, help.out) << same.join(u' ').toStdString();
            EXPECT_TRUE(other.err.isEmpty()) << other.err.toStdString();
        }
    }
}

// "help", "--help" and "-h" print the overview, which shows every command's
// usage line; without any argument it is a usage error.
TEST(CliHelp, OverviewShowsEveryCommand) {
    const Kdb2vltResult help = kdb2vlt({QStringLiteral("help")});
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: kdb2vlt COMMAND"))) << help.out.toStdString();
    for (const QString& command : commands) {
        const QString usage = kdb2vlt({command, QStringLiteral("--help")}).out.section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(help.out.contains(QStringLiteral("\n  ") + usage.mid(QStringLiteral("Usage: kdb2vlt ").size()) +
                                      QLatin1Char('\n')))
            << usage.toStdString();
    }
    for (const char* same : {"--help", "-h"}) {
        const Kdb2vltResult other = kdb2vlt({QString::fromLatin1(same)});
        EXPECT_EQ(other.exitCode, 0);
        EXPECT_EQ(other.out, help.out) << same;
    }
    const Kdb2vltResult bare = kdb2vlt({});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_TRUE(bare.out.isEmpty());
    EXPECT_EQ(bare.err, help.out);
}

// Every option a command's help lists is one the command takes; the help
// options print that help.
TEST(CliHelp, EveryAdvertisedOptionIsTaken) {
    for (const QString& command : commands) {
        const Kdb2vltResult help = kdb2vlt({command, QStringLiteral("--help")});
        ASSERT_EQ(help.exitCode, 0) << command.toStdString();
        const auto options = advertisedOptions(help.out);
        EXPECT_GE(options.size(), 4) << help.out.toStdString();
        for (const auto& [name, takesValue] : options) {
            SCOPED_TRACE(QString(command + QLatin1Char(' ') + name).toStdString());
            QStringList args{command, name};
            if (takesValue) {
                args << QStringLiteral("value");
            }
            const Kdb2vltResult run = kdb2vlt(args);
            EXPECT_FALSE(run.err.contains(QStringLiteral("Unknown option"))) << run.err.toStdString();
            if (name.contains(QStringLiteral("help"))) {
                EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
                EXPECT_EQ(run.out, help.out);
            }
        }
    }
}

// A command's help lists the options of what it needs (the server, then the
// database with its DB argument) before its own, and its options alone.
TEST(CliHelp, EachCommandListsWhatItNeedsThenItsOwnOptions) {
    const struct {
        const char* command;
        std::vector<const char*> options;
        bool takesDb;
    } cases[] = {
        {"list",
         {"--library", "--key-file", "--tags", "--carry-passkeys", "--history-passwords", "--leave-protected-fields",
          "--untick-expired", "--json", "--show-passwords", "-h", "--help"},
         true},
        {"safeboxes", {"--url", "--domain", "--user", "--cacert", "--json", "-h", "--help"}, false},
        {"import",
         {"--url",
          "--domain",
          "--user",
          "--cacert",
          "--safebox",
          "--library",
          "--key-file",
          "--tags",
          "--carry-passkeys",
          "--history-passwords",
          "--leave-protected-fields",
          "--untick-expired",
          "--report",
          "--receipt",
          "--yes",
          "--dry-run",
          "--include-backup",
          "--no-resume",
          "--strict",
          "--one-login",
          "--route",
          "--routes",
          "-h",
          "--help"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Kdb2vltResult help = kdb2vlt({QString::fromLatin1(c.command), QStringLiteral("--help")});
        ASSERT_EQ(help.exitCode, 0) << help.err.toStdString();
        QStringList listed;
        for (const auto& option : advertisedOptions(help.out)) {
            listed << option.first;
        }
        QStringList expected;
        for (const char* option : c.options) {
            expected << QString::fromLatin1(option);
        }
        EXPECT_EQ(listed, expected) << help.out.toStdString();
        EXPECT_EQ(help.out.contains(QStringLiteral("\nArguments:\n  DB ")), c.takesDb) << help.out.toStdString();
    }
}

// A command line that cannot run: exit 2, nothing on standard output, and on
// standard error one error, then the usage line of the command.
TEST(CliUsage, UsageErrorsNameTheirCommand) {
    const struct {
        QStringList args;
        const char* command;
    } cases[] = {
        {{QStringLiteral("list")}, "list"},
        {{QStringLiteral("list"), QStringLiteral("a.kdb"), QStringLiteral("b.kdb")}, "list"},
        {{QStringLiteral("list"), QStringLiteral("--bogus")}, "list"},
        {{QStringLiteral("safeboxes")}, "safeboxes"},
        {{QStringLiteral("safeboxes"), QStringLiteral("--help-all")}, "safeboxes"},
        {{QStringLiteral("safeboxes"), QStringLiteral("extra"), QStringLiteral("--url"), QStringLiteral("u"),
          QStringLiteral("--user"), QStringLiteral("v")},
         "safeboxes"},
        {{QStringLiteral("import")}, "import"},
        {{QStringLiteral("import"), QStringLiteral("--bogus")}, "import"},
        {{QStringLiteral("import"), QStringLiteral("a.kdb"), QStringLiteral("--url"), QStringLiteral("u")}, "import"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Kdb2vltResult run = kdb2vlt(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        const QStringList lines = run.err.split(QLatin1Char('\n'));
        ASSERT_GE(lines.size(), 2) << run.err.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Error: "))) << run.err.toStdString();
        EXPECT_EQ(run.err.count(QStringLiteral("Error")), 1) << run.err.toStdString();
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Usage: kdb2vlt %1 ").arg(QLatin1StringView(c.command))))
            << run.err.toStdString();
    }
    const Kdb2vltResult unknown = kdb2vlt({QStringLiteral("frob")});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.startsWith(QStringLiteral("Error: Unknown command: frob\n"))) << unknown.err.toStdString();
    const Kdb2vltResult unknownHelp = kdb2vlt({QStringLiteral("help"), QStringLiteral("frob")});
    EXPECT_EQ(unknownHelp.exitCode, 2);
    EXPECT_TRUE(unknownHelp.out.isEmpty());
    EXPECT_TRUE(unknownHelp.err.startsWith(QStringLiteral("Error: Unknown command: frob\n")))
        << unknownHelp.err.toStdString();
}

// An unknown option close to a known one (two edits or fewer) is named with
// it; one that would carry a secret points to the variables; a value given
// with it never shows.
TEST(CliUsage, UnknownOptionsPointToWhatWasMeant) {
    const struct {
        QStringList args;
        const char* firstLine;
        bool secrets;
    } cases[] = {
        {{QStringLiteral("import"), QStringLiteral("--dry-rn")},
         "Error: Unknown option 'dry-rn': did you mean --dry-run?",
         false},
        {{QStringLiteral("import"), QStringLiteral("-dryrun")},
         "Error: Unknown option 'dryrun': did you mean --dry-run?",
         false},
        {{QStringLiteral("list"), QStringLiteral("--keyfile"), QStringLiteral("k")},
         "Error: Unknown option 'keyfile': did you mean --key-file?",
         false},
        {{QStringLiteral("safeboxes"), QStringLiteral("--URL"), QStringLiteral("u")},
         "Error: Unknown option 'URL': did you mean --url?",
         false},
        {{QStringLiteral("import"), QStringLiteral("--bogus")}, "Error: Unknown option 'bogus'.", false},
        {{QStringLiteral("import"), QStringLiteral("--password=hunter2")}, "Error: Unknown option 'password'.", true},
        {{QStringLiteral("list"), QStringLiteral("a.kdb"), QStringLiteral("--pass"), QStringLiteral("hunter2")},
         "Error: Unknown option 'pass'.",
         true},
        {{QStringLiteral("list"), QStringLiteral("-p")}, "Error: Unknown option 'p'.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Kdb2vltResult run = kdb2vlt(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty());
        const QStringList lines = run.err.split(QLatin1Char('\n'));
        EXPECT_EQ(lines.value(0), QString::fromUtf8(c.firstLine)) << run.err.toStdString();
        EXPECT_EQ(run.err.contains(QStringLiteral("KDB_PASSWORD")) && run.err.contains(QStringLiteral("VLT_PASSWORD")),
                  c.secrets)
            << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("hunter2")));
        EXPECT_EQ(run.err.count(QStringLiteral("Usage: kdb2vlt ")), 1) << run.err.toStdString();
    }

    // "help --help" is the overview, as "help" is.
    const Kdb2vltResult overview = kdb2vlt({QStringLiteral("help")});
    for (const char* same : {"--help", "-h", "help"}) {
        const Kdb2vltResult helpOfHelp = kdb2vlt({QStringLiteral("help"), QString::fromLatin1(same)});
        EXPECT_EQ(helpOfHelp.exitCode, 0) << same;
        EXPECT_EQ(helpOfHelp.out, overview.out) << same;
        EXPECT_TRUE(helpOfHelp.err.isEmpty()) << helpOfHelp.err.toStdString();
    }
}

// The server options a command cannot do without are named the same way in
// every command that logs in; given empty is not given.
TEST(CliUsage, MissingServerOptionsAreNamedAlikeInEveryCommand) {
    const struct {
        QStringList args;
        const char* error; // the first line of standard error
    } cases[] = {
        {{QStringLiteral("safeboxes")}, "Error: Missing: --url, --user"},
        {{QStringLiteral("safeboxes"), QStringLiteral("--url"), QStringLiteral("u")}, "Error: Missing: --user"},
        {{QStringLiteral("safeboxes"), QStringLiteral("--url="), QStringLiteral("--user"), QStringLiteral("v")},
         "Error: Missing: --url"},
        {{QStringLiteral("import"), QStringLiteral("a.kdb"), QStringLiteral("--url"), QStringLiteral("u")},
         "Error: Missing: --user, --safebox"},
        {{QStringLiteral("import"), QStringLiteral("a.kdb"), QStringLiteral("--url="), QStringLiteral("--user"),
          QStringLiteral("v"), QStringLiteral("--safebox"), QStringLiteral("s")},
         "Error: Missing: --url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Kdb2vltResult run = kdb2vlt(c.args, QStringLiteral("pw"));
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_EQ(run.err.section(QLatin1Char('\n'), 0, 0), QString::fromUtf8(c.error)) << run.err.toStdString();
    }
}

// The same load error in both commands that read a database: the library's
// text with no second "Error", and the reason indented under it.
TEST(CliMessages, LoadErrorsCarryOnePrefixAndTheirReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    db.entries = {{1, "Mail", "", "", "pw", "", "", "", 0, {}, {}}};
    const QString path = dir.filePath(QStringLiteral("one.kdb"));
    ASSERT_TRUE(clitest::writeKdb(path, db));
    const QString library = QStringLiteral(KEEPASSLIBC32_PATH);
    const QString expected =
        QStringLiteral("Error opening database (#4)\n  Wrong master password or key file, or the file is damaged.\n");
    const QStringList runs[] = {
        {QStringLiteral("list"), path, QStringLiteral("--library"), library},
        // Nothing listens there: the load fails before any login.
        {QStringLiteral("import"), path, QStringLiteral("--library"), library, QStringLiteral("--url"),
         QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("--user"), QStringLiteral("u"),
         QStringLiteral("--safebox"), QStringLiteral("s"), QStringLiteral("--yes")},
    };
    for (const QStringList& args : runs) {
        SCOPED_TRACE(args.first().toStdString());
        const Kdb2vltResult run = kdb2vlt(args, QStringLiteral("wrong"));
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_EQ(run.err, expected);
    }
}
