/*
 * Checks the table of OpenVPN profile options from three sides. One test runs the installed
 * openvpn and looks up every option name parsed from its help text, the next walks the table
 * itself for order, lookup and reasons, and the last pins the use of selected options. The tests
 * share no state, and only the first needs openvpn on the machine.
 */
#include "openvpnoptions.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "externalprogram.h"

using namespace Fenlo;

namespace {

// The option names "openvpn --help" lists, one "--name" at the start of a line each.
std::set<std::string> OptionsOpenVpnLists(const std::string& executable) {
    namespace bp = boost::process;
    bp::ipstream out;
    bp::child child(executable, bp::args({"--help"}), bp::std_in<bp::null, bp::std_out> out,
                    bp::std_err > bp::null);
    std::set<std::string> names;
    // The capture leaves out the dashes and ends at the first other character, so "--remote host"
    // gives "remote". Indented lines don't match.
    const std::regex option("^--([a-z0-9-]+)");
    std::string line;
    while (std::getline(out, line)) {
        std::smatch match;
        if (std::regex_search(line, match, option)) {
            names.insert(match[1]);
        }
    }
    // Reading to the end of the output comes first, because a child blocked on a full pipe would
    // never exit.
    child.wait();
    return names;
}

}  // namespace

TEST(ProfileOptions, SortEveryOptionTheInstalledOpenVpnLists) {
    const std::string executable = FindProgram({"openvpn"});
    if (executable.empty()) {
        GTEST_SKIP() << "openvpn is not installed, so its options cannot be compared with the table";
    }
    const std::set<std::string> listed = OptionsOpenVpnLists(executable);
    // Without this floor, a help text that parsed to nothing would leave the loop below empty and
    // the test would pass.
    ASSERT_GT(listed.size(), 100u) << "openvpn --help no longer reads as expected";
    std::string missing;
    for (const std::string& name : listed) {
        if (FindProfileOptionRule(name) == nullptr) {
            missing += " " + name;
        }
    }
    EXPECT_EQ(missing, "") << "options without a row";
}

TEST(ProfileOptions, HaveOneRowEachAndAReasonForEveryDroppedOne) {
    const auto& rules = ProfileOptionRules();
    for (size_t i = 0; i < rules.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(std::string(rules[i - 1].name), rules[i].name) << "sorted, no name twice";
        }
        // Comparing addresses requires the lookup to return the table's own row, not a copy.
        EXPECT_EQ(FindProfileOptionRule(rules[i].name), &rules[i]);
        // Holds both ways: a dropped option needs a reason, and any other use must have none.
        EXPECT_EQ(std::string(rules[i].reason).empty(), rules[i].use != ProfileOptionUse::Dropped)
            << rules[i].name;
    }
    // Lookup is case-sensitive: "up" has a row, "Up" has none.
    EXPECT_EQ(FindProfileOptionRule("Up"), nullptr);
    EXPECT_EQ(FindProfileOptionRule(""), nullptr);
}

TEST(ProfileOptions, KeepProgramsCodeAndFilesOut) {
    struct Row {
        const char* name;
        ProfileOptionUse use;
    };
    const std::vector<Row> rows = {
        {"up", ProfileOptionUse::Scripts},
        {"plugin", ProfileOptionUse::Scripts},
        {"engine", ProfileOptionUse::Dropped},
        {"providers", ProfileOptionUse::Dropped},
        {"pkcs11-providers", ProfileOptionUse::Dropped},
        {"log", ProfileOptionUse::Dropped},
        {"status", ProfileOptionUse::Dropped},
        {"writepid", ProfileOptionUse::Dropped},
        {"replay-persist", ProfileOptionUse::Dropped},
        {"config", ProfileOptionUse::Dropped},
        {"management", ProfileOptionUse::Dropped},
        {"key", ProfileOptionUse::InlineOnly},
        {"remote", ProfileOptionUse::Allowed},
    };
    for (const Row& row : rows) {
        const ProfileOptionRule* rule = FindProfileOptionRule(row.name);
        // Stops the test here, since the next line dereferences the rule.
        ASSERT_NE(rule, nullptr) << row.name;
        EXPECT_EQ(rule->use, row.use) << row.name;
    }
}
