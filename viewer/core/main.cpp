/*
 * Passes the command line to qivViewerMain, whose result becomes the exit code.
 */
#include "core/Startup.h"

int main(int argc, char** argv)
{
    return qivViewerMain(argc, argv);
}
