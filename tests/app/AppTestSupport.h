#pragma once

#include "app/MainWin.h"
#include "prompt/Prompt.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <memory>
#include <ostream>
#include <vector>

// Readable failure messages for Qt's texts.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (const QString& text : list) {
        PrintTo(text, os);
        *os << ' ';
    }
    *os << '}';
}

// Answers boxes from a script and records every box shown.
class ScriptedPrompt : public prompt::Prompt {
public:
    struct Box {
        prompt::Kind kind;
        QString text;
        prompt::Buttons buttons;
    };

    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override {
        boxes.push_back({kind, text, buttons});
        if (answers.empty())
            return buttons.testFlag(prompt::Button::Ok) ? prompt::Button::Ok : prompt::Button::None;
        const prompt::Button answer = answers.front();
        answers.pop_front();
        return answer;
    }

    [[nodiscard]] QStringList texts() const {
        QStringList list;
        for (const Box& box : boxes)
            list << box.text;
        return list;
    }

    std::vector<Box> boxes;
    std::deque<prompt::Button> answers;
};

// The machine as the window sees it: an executable in a temporary folder,
// scripted dialogs, a scripted library search and browser.
class FakePlatform : public MainWinPlatform {
public:
    explicit FakePlatform(const QString& exePath) : exe(exePath) {}

    [[nodiscard]] QString executablePath() const override { return exe; }
    [[nodiscard]] QString chooseFile(QWidget*, const QString& folder, const QString& filter) override {
        dialogFolders << folder;
        dialogFilters << filter;
        return chosen;
    }
    [[nodiscard]] QString findKeePassLib() override {
        ++libSearches;
        return foundLib;
    }
    [[nodiscard]] bool browserAvailable() override { return browser; }
    void openUrl(const QString& address) override { opened << address; }

    QString exe;
    QString chosen;
    QString foundLib;
    bool browser = false;
    int libSearches = 0;
    QStringList dialogFolders;
    QStringList dialogFilters;
    QStringList opened;
};

// A main window over a temporary executable folder.
struct WindowFixture {
    WindowFixture() : platform(dir.path() + QStringLiteral("/bin/KeePassToVLT")) {
        QDir(dir.path()).mkpath(QStringLiteral("bin"));
        win = std::make_unique<MainWin>(prompt, &platform);
    }

    [[nodiscard]] QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    [[nodiscard]] QString iniPath() const { return path(QStringLiteral("bin/KeePassToVLT.ini")); }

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

inline QString fixture(const char* relative) {
    return QStringLiteral(KDB_FIXTURES_DIR "/") + QString::fromUtf8(relative);
}
