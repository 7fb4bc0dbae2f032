#pragma once

// Linux stand-ins for the macOS AppKit helpers the start-up calls.
namespace macos {
// The macOS system menu items have no Linux counterpart: nothing to remove.
void removeMacosSpecificMenuItems();
} // namespace macos
