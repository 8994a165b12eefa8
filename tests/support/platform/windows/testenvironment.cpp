#include "testenvironment.h"

#include <cstdlib>

namespace FenloTest {

void SetEnvironmentVariable(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

}  // namespace FenloTest
