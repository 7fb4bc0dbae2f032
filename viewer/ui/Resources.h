#pragma once

// Registers the user-interface resources (style sheet, icons) compiled into the
// viewer library; the program and the tests call it once after the application exists.
void qivInitResources();
