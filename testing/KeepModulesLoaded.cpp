// Linked into the tests of the address pass: libraries are never unloaded, so
// the leak check at exit can still name the library (Qt's platform plugins,
// the GL driver) that made each allocation and match it against the
// suppressions instead of reporting an unknown module.
#include <dlfcn.h>

extern "C" int dlclose(void*)
{
    return 0;
}
