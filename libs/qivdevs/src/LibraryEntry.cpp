// The shared library libqivdevs.so is the whole of qivdevs_core; this unit only
// gives the target a source of its own.
#include "qivdevs/QIVDevs.h"
