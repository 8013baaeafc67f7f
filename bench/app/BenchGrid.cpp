// Times the preview grid with large account lists: filling it (the list handed
// to the window, the view laid out and painted), toggling every row through the
// header switch, and scrolling to the end. Goal: each under 100 ms at 100,000.
#include "app/MainWin.h"
#include "app/grid/AccountGrid.h"
#include "prompt/Prompt.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <cstdio>

namespace {

class NoPrompt : public prompt::Prompt {
public:
    prompt::Button ask(prompt::Kind, const QString&, prompt::Buttons) override { return prompt::Button::None; }
};

keepass::AccountList makeAccounts(int count) {
    keepass::AccountList list;
    list.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto account = std::make_unique<keepass::KeePass2VltEntry>(QStringLiteral("Account %1").arg(i));
        account->setTags(QStringLiteral("Group %1").arg(i % 50));
        account->setNotes(QStringLiteral("Notes of account %1").arg(i));
        list.push_back(std::move(account));
    }
    return list;
}

// Runs the event loop until the view has processed the change, then paints.
double settle(MainWin& win, QElapsedTimer& timer) {
    QCoreApplication::processEvents();
    (void)win.grab();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    NoPrompt prompt;
    MainWin win(prompt);
    win.show();
    QCoreApplication::processEvents();

    std::printf("%-10s %12s %16s %12s\n", "accounts", "fill ms", "toggle-all ms", "scroll ms");
    double fill100k = 0;
    double toggle100k = 0;
    for (const int count : {10000, 100000}) {
        keepass::AccountList accounts = makeAccounts(count);
        QElapsedTimer timer;
        timer.start();
        win.setAccounts(std::move(accounts));
        const double fill = settle(win, timer);

        timer.restart();
        win.gridAccountsFixedCellClick(0, 0); // untick all
        const double untick = settle(win, timer);
        timer.restart();
        win.gridAccountsFixedCellClick(0, 0); // tick all again
        const double tick = settle(win, timer);
        const double toggle = qMax(untick, tick);

        timer.restart();
        QScrollBar* bar = win.form().gridAccounts->verticalScrollBar();
        bar->setValue(bar->maximum());
        const double scroll = settle(win, timer);

        std::printf("%-10d %12.1f %16.1f %12.1f\n", count, fill, toggle, scroll);
        if (count == 100000) {
            fill100k = fill;
            toggle100k = toggle;
        }
        if (!win.AnySelected() || win.form().gridAccounts->accountModel().rowCount() != count)
            return 1;
    }
    std::printf("goal 100 ms at 100,000: fill %.2fx of goal, toggle-all %.2fx of goal\n", fill100k / 100.0,
                toggle100k / 100.0);
    return 0;
}
