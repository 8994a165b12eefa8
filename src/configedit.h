#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace fenlo {

// One "KEY=VALUE" of `fenlo --set`: KEY is "section.key" as fenlo.conf spells it.
struct ConfigAssignment {
    std::string key;
    std::string value;
};

// Reads "KEY=VALUE", or says why it is not well-formed. The message never holds the value: it may
// be a secret.
Fenlo::Result<ConfigAssignment> ParseAssignment(const std::string& text);

// The configuration text with every assignment made: a key's first line takes the new value and
// its further lines go; a key not there yet is appended. Comments, blank lines and other keys stay
// as they stand, and so do the text's line ends (CR LF when its first line has one).
std::string ApplyAssignments(const std::string& text, const std::vector<ConfigAssignment>& assignments);

// Whether the installed default names the key, set or commented out; "NAME" in a key there stands
// for any text ("keys_root_NAME").
bool IsKnownKey(const std::string& defaults, const std::string& key);

}  // namespace fenlo
