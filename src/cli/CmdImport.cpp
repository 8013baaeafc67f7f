#include "CliCommon.h"
#include "Commands.h"

namespace cli {

int runImport(const QStringList& /*args*/) {
    printError(QStringLiteral("kdb2vlt import: not available in this build"));
    return ExitCannotStart;
}

} // namespace cli
