#include "CliCommon.h"
#include "Commands.h"

namespace cli {

int runList(const QStringList& /*args*/) {
    printError(QStringLiteral("kdb2vlt list: not available in this build"));
    return ExitCannotStart;
}

} // namespace cli
