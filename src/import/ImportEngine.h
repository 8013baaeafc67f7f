#pragma once

// The import engine in one include: the front-end interface, the run, the
// safebox lookup and the picker's listing, the report's layout. It moves the
// ticked accounts of a loaded database into one safebox of a Vaultora server
// and owns no window; the GUI, kdb2vlt and the tests each implement its front end
// (SessionFrontEnd for a login and a listing, RunFrontEnd for a run).

#include "import/FrontEnd.h"      // IWYU pragma: export
#include "import/ImportRun.h"     // IWYU pragma: export
#include "import/Preflight.h"     // IWYU pragma: export
#include "import/ProgressText.h"  // IWYU pragma: export
#include "import/Receipt.h"       // IWYU pragma: export
#include "import/ReceiptFile.h"   // IWYU pragma: export
#include "import/ReportText.h"    // IWYU pragma: export
#include "import/SafeboxLookup.h" // IWYU pragma: export
#include "import/Session.h"       // IWYU pragma: export
