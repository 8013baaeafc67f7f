#include "CliCommon.h"
#include "Commands.h"

namespace cli {

int runSafeboxes(const QStringList& /*args*/) {
    printError(QStringLiteral("kdb2vlt safeboxes: not available in this build"));
    return ExitCannotStart;
}

} // namespace cli
