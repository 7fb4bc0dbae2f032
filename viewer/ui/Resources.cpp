/*
 * Registers two Qt resource sets explicitly, since a linker may drop unreferenced initialisers
 * from a static library.
 */
#include "ui/Resources.h"

#include <QtGlobal>

static void initResourcesInGlobalNamespace()
{
    Q_INIT_RESOURCE(resources);
    Q_INIT_RESOURCE(collection);
}

void qivInitResources()
{
    initResourcesInGlobalNamespace();
}
