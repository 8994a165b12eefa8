#include <iostream>

#include "agentconnection.h"
#include "commandline.h"

int main(int argc, char** argv) {
    FenloCtl::TcpAgentLink link;
    return FenloCtl::Run(argc, argv, link, std::cin, std::cout, std::cerr);
}
