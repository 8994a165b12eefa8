/*
 * Implements the same helpers with the underscore-prefixed calls of the Microsoft C runtime.
 */
#include "testenvironment.h"

#include <io.h>
#include <cstdlib>

namespace FenloTest {

// An empty value removes the variable here, whereas setenv keeps it, set to nothing.
void SetEnvironmentVariable(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

int DescriptorOf(std::FILE* file) {
    return _fileno(file);
}

int DuplicateDescriptor(int fd) {
    return _dup(fd);
}

int RedirectDescriptor(int from, int to) {
    return _dup2(from, to);
}

void CloseDescriptor(int fd) {
    _close(fd);
}

}  // namespace FenloTest
