#pragma once

// The message-box seam answered from a script: every box is recorded, a
// notice (Ok alone) is acknowledged, a question takes the next scripted
// answer, and with none left it is answered Ok where Ok is offered and
// otherwise closed.

#include "prompt/Prompt.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

namespace testsupport {

class ScriptedPrompt : public prompt::Prompt {
public:
    struct Box {
        prompt::Kind kind;
        QString text;
        prompt::Buttons buttons;
    };

    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override {
        boxes.push_back({kind, text, buttons});
        if (onAsk) {
            onAsk(boxes.back());
        }
        if (buttons == prompt::Buttons(prompt::Button::Ok)) {
            return prompt::Button::Ok;
        }
        if (answers.empty()) {
            return buttons.testFlag(prompt::Button::Ok) ? prompt::Button::Ok : prompt::Button::None;
        }
        const prompt::Button answer = answers.front();
        answers.pop_front();
        return answer;
    }

    [[nodiscard]] QStringList texts() const {
        QStringList list;
        for (const Box& box : boxes) {
            list << box.text;
        }
        return list;
    }

    std::vector<Box> boxes;
    std::deque<prompt::Button> answers;
    // Called as each box is shown, before it is answered.
    std::function<void(const Box&)> onAsk;
};

} // namespace testsupport
