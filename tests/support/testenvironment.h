#pragma once

#include <cstdio>
#include <string>

// The test program's own environment (platform/<name>/testenvironment.cpp).
namespace FenloTest {

void SetEnvironmentVariable(const std::string& name, const std::string& value);

// The C library's descriptor calls under one name on every platform, for tests that point standard
// output elsewhere for a while: fileno, dup, dup2 and close.
int DescriptorOf(std::FILE* file);
int DuplicateDescriptor(int fd);
int RedirectDescriptor(int from, int to);
void CloseDescriptor(int fd);

}  // namespace FenloTest
