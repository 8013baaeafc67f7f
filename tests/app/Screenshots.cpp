// Writes pictures of the main window, empty and with a sample KeePass 2
// database loaded (with its password and key file),
// and of the report window, into the folder given as the first argument; the
// second argument is added to the file names ("@2x" under QT_SCALE_FACTOR=2).
#include "FakePlatform.h"
#include "QtPoolDrain.h"
#include "ScriptedPrompt.h"
#include "app/MainWin.h"
#include "app/import/ReportWin.h"
#include "prompt/Prompt.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>

#include <cstdio>

namespace {

bool save(QWidget& win, const QString& folder, const QString& name, const QString& suffix) {
    QCoreApplication::processEvents();
    const QString file = folder + QLatin1Char('/') + name + suffix + QStringLiteral(".png");
    if (!win.grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", file.toUtf8().constData());
        return false;
    }
    std::printf("wrote %s\n", file.toUtf8().constData());
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const testsupport::QtPoolDrain drainPaintingThreads;
    if (argc < 2) {
        std::fprintf(stderr, "usage: app-screenshots FOLDER [SUFFIX]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QDir().mkpath(folder);

    // Any box means the pictures would not show what they should.
    testsupport::ScriptedPrompt prompt;
    prompt.onAsk = [](const testsupport::ScriptedPrompt::Box& box) {
        std::fprintf(stderr, "box: %s\n", box.text.toUtf8().constData());
    };
    testsupport::FakePlatform platform(QStringLiteral("/opt/keepasstovlt/KeePassToVLT"));
    MainWin win(prompt, &platform);
    win.show();
    win.FormActivate();
    if (!save(win, folder, QStringLiteral("main-empty"), suffix))
        return 1;
    // At every scale no label may be cut by the edit beside it.
    for (const QLabel* label : win.findChildren<QLabel*>()) {
        if (label->window() == &win && label->sizeHint().width() > label->width()) {
            std::fprintf(stderr, "label %s is cut\n", label->objectName().toUtf8().constData());
            return 1;
        }
    }

    // Copies under short names, so the picture shows no build folder.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/kp2vlt-XXXXXX"));
    const QString lib = work.filePath(QStringLiteral("KeePassLibC32.so"));
    const QString db = work.filePath(QStringLiteral("Passwords.kdbx"));
    const QString key = work.filePath(QStringLiteral("Passwords.key"));
    if (!QFile::copy(QStringLiteral(KEEPASSLIBC32_PATH), lib) ||
        !QFile::copy(QStringLiteral(KDBX_FIXTURES_DIR "/kdbxweb/demo.kdbx"), db) ||
        !QFile::copy(QStringLiteral(KDBX_FIXTURES_DIR "/kdbxweb/demo.key"), key))
        return 1;
    win.form().edtKeePassLib->setText(lib);
    win.form().edtKeePassDbFilename->setText(db);
    win.form().edtKeePassPassword->setText(QStringLiteral("demo"));
    win.form().edtKeePassKeyFile->setText(key);
    win.form().edtVltUrl->setText(QStringLiteral("https://vault.example.com/"));
    win.form().edtVltUsername->setText(QStringLiteral("alice"));
    win.form().edtVltPswd->setText(QStringLiteral("secret"));
    win.form().edtVltAccessKey->setText(QStringLiteral("key"));
    win.form().edtSafeBox->setText(QStringLiteral("/Team/Shared"));
    win.btnLoadClick();
    if (!prompt.boxes.empty() || win.accounts().empty())
        return 1;
    if (!save(win, folder, QStringLiteral("main-loaded"), suffix))
        return 1;

    // The report as a run with two failures leaves it.
    ReportWin report;
    report.clearReport();
    report.writeReport(
        {.target = win.form().edtSafeBox->text(),
         .stored = 7,
         .failed = 2,
         .failures = {{QStringLiteral("TopEntry1"), QStringLiteral("Account name is not unique")},
                      {QStringLiteral("AEntry1"), QStringLiteral("Error: HTTP/1.1 500 Internal Server Error")}}});
    report.show();
    return save(report, folder, QStringLiteral("report"), suffix) ? 0 : 1;
}
