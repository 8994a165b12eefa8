/*
 * Implements the test environment helpers with the POSIX calls; the descriptor functions hand back
 * their results unchanged, -1 on failure included.
 */
#include "testenvironment.h"

#include <unistd.h>
#include <cstdlib>

namespace FenloTest {

// The final 1 replaces a value already set.
void SetEnvironmentVariable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

int DescriptorOf(std::FILE* file) {
    return fileno(file);
}

int DuplicateDescriptor(int fd) {
    return dup(fd);
}

int RedirectDescriptor(int from, int to) {
    return dup2(from, to);
}

void CloseDescriptor(int fd) {
    close(fd);
}

}  // namespace FenloTest
