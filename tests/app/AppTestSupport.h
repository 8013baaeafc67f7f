/*
 * Gives the window tests a MainWin over a scripted prompt and a fake platform whose executable
 * path lies in a fresh temporary folder, plus helpers to build paths there and to read or write
 * whole files. The members are built in the order dir, prompt, platform, win, so the platform's
 * path can come from dir before the window takes prompt and platform.
 */
#pragma once

#include "FakePlatform.h"
#include "QtPrinters.h"
#include "SampleDatabases.h"
#include "ScriptedPrompt.h"
#include "app/MainWin.h"
#include "prompt/Prompt.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

using testsupport::FakePlatform;
using testsupport::ScriptedPrompt;

// A main window over a temporary executable folder.
struct WindowFixture {
    WindowFixture() : platform(dir.path() + QStringLiteral("/bin/KeePassToVLT")) {
        QDir(dir.path()).mkpath(QStringLiteral("bin"));
        win = std::make_unique<MainWin>(prompt, &platform);
    }

    [[nodiscard]] QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    [[nodiscard]] QString iniPath() const { return path(QStringLiteral("bin/KeePassToVLT.ini")); }

    // A file that cannot be opened is skipped silently; readFile then returns an empty array, so a
    // missing file reads like an empty one.
    static void writeFile(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }
    [[nodiscard]] static QByteArray readFile(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    ScriptedPrompt prompt;
    FakePlatform platform;
    std::unique_ptr<MainWin> win;
};

// A shared sample .kdb file.
inline QString fixture(const char* relative) {
    return testsupport::fixturePath(relative);
}
