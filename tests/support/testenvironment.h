#pragma once

#include <string>

// The test program's own environment (platform/<name>/testenvironment.cpp).
namespace FenloTest {

void SetEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace FenloTest
