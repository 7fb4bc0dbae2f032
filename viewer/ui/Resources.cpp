#include "ui/Resources.h"

#include <QtGlobal>

static void initResourcesInGlobalNamespace()
{
    Q_INIT_RESOURCE(resources);
}

void qivInitResources()
{
    initResourcesInGlobalNamespace();
}
