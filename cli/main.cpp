#include <unistd.h>

#include <iostream>

#include "agentconnection.h"
#include "commandline.h"

int main(int argc, char** argv) {
    FenloCtl::TcpAgentLink link(STDIN_FILENO);
    return FenloCtl::Run(argc, argv, link, std::cout, std::cerr);
}
