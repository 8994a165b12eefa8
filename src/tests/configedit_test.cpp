/*
 * Checks the text side of "--set" on plain strings, with no file touched: how an assignment is
 * parsed, how assignments are worked into a configuration text, and which keys a default text
 * makes known.
 */
#include "configedit.h"

#include <gtest/gtest.h>

namespace {

using fenlo::ApplyAssignments;
using fenlo::ConfigAssignment;
using fenlo::IsKnownKey;
using fenlo::ParseAssignment;

// One edit: `after` is compared byte for byte, so comments, blank lines and line ends count as
// much as the values.
struct EditCase {
    const char* name;
    std::string before;
    std::vector<ConfigAssignment> assignments;
    std::string after;
};

TEST(ConfigEdit, SetsKeysKeepingCommentsOtherKeysAndLineEnds) {
    const std::string defaults =
        "# The platform (required).\n"
        "#cirrane.agentapi.entry_point=https://platform.example/api/\n"
        "\n"
        "cirrane.fenlo.command_client.keepalive=60\n";
    // A commented-out key does not count as set, so its new line goes to the end of the text. For
    // a key that is set, the first line is replaced in place and later ones are dropped, also when
    // written with blanks as " a.k = 2". A text with CR LF gets CR LF on the replaced last line
    // and on the appended one.
    const EditCase cases[] = {
        {"appended after the commented-out default",
         defaults,
         {{"cirrane.agentapi.entry_point", "https://p.example/api/"}},
         defaults + "cirrane.agentapi.entry_point=https://p.example/api/\n"},
        {"replaced where it stands",
         defaults,
         {{"cirrane.fenlo.command_client.keepalive", "120"}},
         "# The platform (required).\n"
         "#cirrane.agentapi.entry_point=https://platform.example/api/\n"
         "\n"
         "cirrane.fenlo.command_client.keepalive=120\n"},
        {"further lines of the key go",
         "a.k=1\n# note\n a.k = 2\nb.k=3\n",
         {{"a.k", "9"}},
         "a.k=9\n# note\nb.k=3\n"},
        {"CR LF kept, a last line without end ended",
         "# c\r\na.k=1\r\nb.k=2",
         {{"b.k", "5"}, {"c.k", "x=y"}},
         "# c\r\na.k=1\r\nb.k=5\r\nc.k=x=y\r\n"},
        {"empty file", "", {{"a.k", ""}}, "a.k=\n"},
    };
    for (const EditCase& c : cases) {
        EXPECT_EQ(ApplyAssignments(c.before, c.assignments), c.after) << c.name;
    }
}

// The key ends at the first "=", so the value may itself hold "=" and "#", as "s3cr#t=x" does.
TEST(ConfigEdit, ParsesWellFormedAssignmentsOnlyAndNeverEchoesTheValue) {
    const Fenlo::Result<ConfigAssignment> parsed =
        ParseAssignment("cirrane.agentapi.application_shared_secret=s3cr#t=x");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed.value().key, "cirrane.agentapi.application_shared_secret");
    EXPECT_EQ(parsed.value().value, "s3cr#t=x");

    // Each text contains "secret", in the value or, without an "=", in the whole argument, so that
    // one search below finds any echo of it.
    const char* const malformed[] = {"no-equals-sign-secret", "=value-secret", "nodot=secret", ".key=secret",
                                     "section.=secret",       " a.k=secret",   "a .k=secret",  "#a.k=secret",
                                     "a.k= secret",           "a.k=sec\nret",  "a.k=secret\r"};
    for (const char* text : malformed) {
        const Fenlo::Result<ConfigAssignment> refused = ParseAssignment(text);
        EXPECT_FALSE(refused) << text;
        const std::string& error = refused.error();
        EXPECT_NE(error, "") << text;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

// The key must match as a whole: "entry_pointx" is unknown although "entry_point" is listed. NAME
// stands for a name of at least one character, so "keys_root_main" is known and "keys_root_" is
// not. The "section.key=value" within the prose of the first comment line makes no key known.
TEST(ConfigEdit, KnowsTheKeysTheDefaultNamesCommentedOrNot) {
    const std::string defaults =
        "# One setting per line, section.key=value.\n"
        "#cirrane.agentapi.entry_point=https://platform.example/api/\n"
        "#cirrane.agentapi.keys_root_NAME=BASE64\n"
        "cirrane.fenlo.console.owner_check=on\n";
    EXPECT_TRUE(IsKnownKey(defaults, "cirrane.agentapi.entry_point"));
    EXPECT_TRUE(IsKnownKey(defaults, "cirrane.agentapi.keys_root_main"));
    EXPECT_TRUE(IsKnownKey(defaults, "cirrane.fenlo.console.owner_check"));
    EXPECT_FALSE(IsKnownKey(defaults, "cirrane.agentapi.keys_root_"));
    EXPECT_FALSE(IsKnownKey(defaults, "cirrane.agentapi.entry_pointx"));
    EXPECT_FALSE(IsKnownKey(defaults, "section.key"));
}

}  // namespace
