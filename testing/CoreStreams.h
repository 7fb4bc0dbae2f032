#pragma once

#include <QtGlobal>

#include <iostream>

namespace qivtest {

// Runs `create` (which makes the viewer's core) and gives the process its
// standard streams and Qt's default message handling back: the core's log
// takes both over, and a test or benchmark reports through them. What the
// core wrote meanwhile is flushed into its log first.
template <typename Create>
void createCoreKeepingStreams(Create&& create)
{
    std::streambuf* out = std::cout.rdbuf();
    std::streambuf* err = std::cerr.rdbuf();
    create();
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    qInstallMessageHandler(nullptr);
}

} // namespace qivtest
