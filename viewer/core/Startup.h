#pragma once

// The viewer's start-up sequence and event loop; returns the process exit code.
int qivViewerMain(int argc, char** argv);
