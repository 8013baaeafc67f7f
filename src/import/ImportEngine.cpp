#include "import/ImportEngine.h"
