// Where a copy of the desktop window keeps its settings: beside the executable
// when that folder is the user's to write, in the configuration folder when the
// copy is installed.

#include "app/SettingsLocation.h"
#include "AppTestSupport.h"
#include "ScopedEnv.h"
#include "app/MainWin.h"

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using settings::ConfigEnv;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using testsupport::ScopedEnv;

} // namespace

TEST(SettingsLocation, PortableOrConfigFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    QFile existing(root + QStringLiteral("/KeePassToVLT.ini"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    QDir(root).mkpath(QStringLiteral("empty"));

    const ConfigEnv xdg{QStringLiteral("/home/u/xdg/"), QStringLiteral("/home/u")};
    const ConfigEnv noXdg{QString(), QStringLiteral("/home/u")};
    const ConfigEnv relativeXdg{QStringLiteral("rel/config"), QStringLiteral("/home/u")};
    struct Case {
        const char* what;
        QString portableIni;
        ConfigEnv env;
        QString expected;
    };
    const Case cases[] = {
        {"writable folder, no file yet", root + QStringLiteral("/empty/KeePassToVLT.ini"), xdg,
         root + QStringLiteral("/empty/KeePassToVLT.ini")},
        {"writable folder and file", root + QStringLiteral("/KeePassToVLT.ini"), xdg,
         root + QStringLiteral("/KeePassToVLT.ini")},
        {"folder that is not there", root + QStringLiteral("/gone/KeePassToVLT.ini"), xdg,
         QStringLiteral("/home/u/xdg/KeePassToVLT.ini")},
        // Installed under /usr: never beside the executable, even for root.
        {"system folder, XDG set", QStringLiteral("/usr/bin/KeePassToVLT.ini"), xdg,
         QStringLiteral("/home/u/xdg/KeePassToVLT.ini")},
        {"system folder, XDG unset", QStringLiteral("/usr/bin/KeePassToVLT.ini"), noXdg,
         QStringLiteral("/home/u/.config/KeePassToVLT.ini")},
        {"system folder, XDG relative", QStringLiteral("/usr/local/bin/KeePassToVLT.ini"), relativeXdg,
         QStringLiteral("/home/u/.config/KeePassToVLT.ini")},
        {"the file name follows the executable", QStringLiteral("/usr/bin/my.tool.ini"), noXdg,
         QStringLiteral("/home/u/.config/my.tool.ini")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings::settingsLocation(c.portableIni, c.env), c.expected) << c.what;
}

// A read-only folder is an installed copy's; a read-only file in a folder the
// user may write to is the portable copy's own (locked on purpose): it stays
// in use, and saving reports it rather than moving elsewhere.
TEST(SettingsLocation, ReadOnlyFolderMovesToConfigFolderButReadOnlyFileStays) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write to read-only folders and files";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ConfigEnv env{QStringLiteral("/cfg"), QStringLiteral("/home/u")};

    // A writable folder whose settings file is read-only.
    const QString ini = dir.path() + QStringLiteral("/KeePassToVLT.ini");
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QFile::setPermissions(ini, QFile::ReadOwner));
    EXPECT_EQ(settings::settingsLocation(ini, env), ini);

    // A read-only folder without a file.
    const QString ro = dir.path() + QStringLiteral("/ro");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("ro")));
    ASSERT_TRUE(QFile::setPermissions(ro, QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_EQ(settings::settingsLocation(ro + QStringLiteral("/KeePassToVLT.ini"), env),
              QStringLiteral("/cfg/KeePassToVLT.ini"));
    QFile::setPermissions(ro, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The window of a portable copy with a read-only settings file reads it and,
// on Close, says it cannot write it; nothing goes to the configuration folder.
TEST(InstalledSettings, ReadOnlyFileBesideAPortableCopyIsReadAndNotWritten) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write to read-only files";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.path() + QStringLiteral("/config");
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.toUtf8());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("bin")));
    const QString ini = dir.path() + QStringLiteral("/bin/KeePassToVLT.ini");
    const QByteArray locked = "[Vaultora]\nLogin URL=https://locked.example/\nUsername=kept\n";
    {
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(locked);
    }
    ASSERT_TRUE(QFile::setPermissions(ini, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    FakePlatform platform(dir.path() + QStringLiteral("/bin/KeePassToVLT"));
    ScriptedPrompt prompt;
    MainWin win(prompt, &platform);
    EXPECT_EQ(win.settingsFile(), ini);
    win.show();
    win.FormActivate();
    EXPECT_EQ(win.form().edtVltUrl->text(), QStringLiteral("https://locked.example/"));
    EXPECT_EQ(win.form().edtVltUsername->text(), QStringLiteral("kept"));
    win.form().edtVltUsername->setText(QStringLiteral("changed"));
    prompt.answers = {prompt::Button::Ok};
    win.btnCloseClick();
    EXPECT_EQ(prompt.texts(),
              (QStringList{QStringLiteral("Exit application?"), QStringLiteral("Unable to write to ") + ini}));
    EXPECT_TRUE(win.isVisible());
    EXPECT_EQ(readAll(ini), locked);
    EXPECT_FALSE(QFileInfo::exists(config));
}

// The window of an installed copy reads and writes the configuration folder,
// creating it (owner-only) on the first save.
TEST(InstalledSettings, WindowSavesAndLoadsInConfigFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.path() + QStringLiteral("/home/.config");
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.toUtf8());
    const QString ini = config + QStringLiteral("/KeePassToVLT.ini");

    FakePlatform platform(QStringLiteral("/usr/bin/KeePassToVLT"));
    {
        ScriptedPrompt prompt;
        MainWin win(prompt, &platform);
        EXPECT_EQ(win.settingsFile(), ini);
        win.show();
        win.FormActivate();
        win.form().edtVltUrl->setText(QStringLiteral("https://v.example/"));
        win.form().edtVltUsername->setText(QStringLiteral("alice"));
        prompt.answers = {prompt::Button::Ok};
        win.btnCloseClick();
        EXPECT_EQ(prompt.texts(), QStringList{QStringLiteral("Exit application?")});
    }
    const QByteArray written = readAll(ini);
    EXPECT_TRUE(written.contains("Login URL=https://v.example/")) << written.toStdString();
    EXPECT_TRUE(written.contains("Username=alice")) << written.toStdString();
    EXPECT_EQ(QFileInfo(config).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                 QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFileDevice::Permissions());

    ScriptedPrompt prompt;
    MainWin again(prompt, &platform);
    again.FormActivate();
    EXPECT_EQ(again.form().edtVltUrl->text(), QStringLiteral("https://v.example/"));
    EXPECT_EQ(again.form().edtVltUsername->text(), QStringLiteral("alice"));
}

// A portable copy keeps its file beside the executable and leaves the
// configuration folder alone.
TEST(InstalledSettings, PortableCopyWritesBesideTheExecutable) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.path() + QStringLiteral("/config");
    const ScopedEnv xdg("XDG_CONFIG_HOME", config.toUtf8());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("bin")));

    FakePlatform platform(dir.path() + QStringLiteral("/bin/KeePassToVLT"));
    ScriptedPrompt prompt;
    MainWin win(prompt, &platform);
    win.show();
    win.FormActivate();
    win.form().edtVltUrl->setText(QStringLiteral("https://p.example/"));
    prompt.answers = {prompt::Button::Ok};
    win.btnCloseClick();
    EXPECT_TRUE(readAll(dir.path() + QStringLiteral("/bin/KeePassToVLT.ini")).contains("Login URL=https://p.example/"));
    EXPECT_FALSE(QFileInfo::exists(config));
}
