/*
 * Reads and writes whole files in binary mode, so a test compares exact bytes, \r\n included; a
 * missing file reads as an empty string.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "tempdir.h"

namespace FenloTest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace FenloTest
