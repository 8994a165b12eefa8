#pragma once

#include <cstddef>
#include <string>

namespace Fenlo {

// What of a configuration or description a log line quotes.
constexpr size_t kConfigLogLimit = 4096;

// True for member names that hold a secret: "key" and every name ending in it (device keys,
// pull-application keys, private keys), and names containing "password", "passwd", "secret",
// "token" or "credential"; case does not matter.
bool IsSecretMemberName(const std::string& name);

// A JSON document (a logging configuration, a device description) as it may be logged: the value of
// every member with a secret name is replaced by "***" at any depth, and at most `limit` bytes of
// the result are kept, followed by "... (N bytes)" with the size of the whole text. Text that is not
// JSON is scanned the same way, so a broken document leaks no more than a good one.
std::string MaskedForLog(const std::string& text, size_t limit);

// `text` with every occurrence of each non-empty secret replaced by "****".
std::string MaskSecrets(std::string text, const std::string& secret, const std::string& otherSecret = "");

}  // namespace Fenlo
