/*
 * Prepares standard output before anything is written, then lets Run work over a TCP link.
 */
#include <unistd.h>

#include <iostream>

#include "agentconnection.h"
#include "commandline.h"
#include "standardoutput.h"

int main(int argc, char** argv) {
    FenloCtl::UseVerbatimStandardOutput();
    FenloCtl::TcpAgentLink link(STDIN_FILENO);
    return FenloCtl::Run(argc, argv, link, std::cout, std::cerr);
}
