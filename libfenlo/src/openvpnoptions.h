#pragma once

#include <string>
#include <vector>

namespace Fenlo {

// How a downloaded VPN profile may use an OpenVPN option.
enum class ProfileOptionUse {
    Allowed,     // kept as written
    InlineOnly,  // names a file: kept only inline (<ca>...</ca>) or without arguments
    Scripts,     // runs programs: kept only with the operator's "allow_scripts"
    Dropped,     // never kept; the row says why
};

struct ProfileOptionRule {
    const char* name;
    ProfileOptionUse use;
    const char* reason;  // why a dropped option is dropped; empty otherwise
};

// Every OpenVPN option the agent knows, one row each, sorted by name.
const std::vector<ProfileOptionRule>& ProfileOptionRules();

// The row of an option as OpenVPN spells it (case-sensitively); nullptr when there is none.
const ProfileOptionRule* FindProfileOptionRule(const std::string& name);

}  // namespace Fenlo
