#include "testenvironment.h"

#include <cstdlib>

namespace FenloTest {

void SetEnvironmentVariable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace FenloTest
