#pragma once

#include <string>

#include "rsa.h"
#include "testutil.h"

namespace FenloTest {

// Key-update test data made by tools/keyupdate: keys/<name>.key (Base64 PKCS #1),
// keys/<name>.pub (Base64 SubjectPublicKeyInfo) and signed documents.
inline std::string KeyUpdateData(const std::string& file) {
    return std::string(FENLO_TEST_DATA_DIR) + "/keyupdate/" + file;
}

inline std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

inline std::string PublicKeyText(const std::string& name) {
    return FirstLine(ReadFile(KeyUpdateData("keys/" + name + ".pub")));
}

inline std::string PrivateKeyText(const std::string& name) {
    return FirstLine(ReadFile(KeyUpdateData("keys/" + name + ".key")));
}

inline Fenlo::RSA::KeyPair FixtureKeyPair(const std::string& name) {
    return Fenlo::RSA::ParsePrivateKey(PrivateKeyText(name));
}

// The repository's tools folder, for running the Python signing tool.
inline std::string ToolsDir() {
    return std::string(FENLO_TEST_DATA_DIR) + "/../../../tools";
}

}  // namespace FenloTest
