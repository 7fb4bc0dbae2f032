#include "core/MacosStandIn.h"

namespace macos {
void removeMacosSpecificMenuItems() {}
} // namespace macos
