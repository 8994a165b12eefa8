/*
 * Edits configuration text made of section.key=value lines, wholly in memory. ParseAssignment
 * turns one argument into a key and a value that each fit on a line; ApplyAssignments relies on
 * that, since it writes them out without checking them again. IsKnownKey is a separate test of a
 * key against the default text, where commented-out settings count too. Both go through KeyOf to
 * tell which key a line sets.
 */
#include "configedit.h"

#include <sstream>

#include "stringhelpers.h"

namespace fenlo {

namespace {

bool BreaksALine(const std::string& text) {
    // The length 3 is passed because the NUL in the literal would otherwise end the set after CR
    // and LF.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The key of a line that sets one, else empty (a comment, a blank line, a line without "=").
std::string KeyOf(const std::string& line) {
    const std::string trimmed = Fenlo::Trim(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') {
        return std::string();
    }
    const size_t equals = trimmed.find('=');
    return equals == std::string::npos ? std::string() : Fenlo::Trim(trimmed.substr(0, equals));
}

// The key a line names when the "#" of a commented-out setting is taken away.
std::string CommentedKeyOf(const std::string& line) {
    const std::string trimmed = Fenlo::Trim(line);
    if (trimmed.empty() || trimmed[0] != '#') {
        return KeyOf(trimmed);
    }
    // One "#" goes, no more: "#a.b=1" names a.b, while "##a.b=1" is still a comment to KeyOf and
    // names nothing.
    const std::string key = KeyOf(trimmed.substr(1));
    // Prose in a comment ("# One setting per line, section.key=value") has blanks in its key.
    return key.find_first_of(" \t") == std::string::npos ? key : std::string();
}

bool MatchesPattern(const std::string& pattern, const std::string& key) {
    const size_t name = pattern.find("NAME");
    if (name == std::string::npos) {
        return pattern == key;
    }
    const std::string before = pattern.substr(0, name);
    const std::string after = pattern.substr(name + 4);
    // NAME stands for at least one character: with "keys_root_NAME" the key "keys_root_" fails (10
    // is not above 10 + 0) and "keys_root_a" passes. Testing the size first also keeps the
    // subtraction below from wrapping and the two ends from overlapping.
    return key.size() > before.size() + after.size() && key.compare(0, before.size(), before) == 0 &&
           key.compare(key.size() - after.size(), after.size(), after) == 0;
}

}  // namespace

Fenlo::Result<ConfigAssignment> ParseAssignment(const std::string& text) {
    // The first "=" splits, so "a.b=c=d" gives the value "c=d".
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return Fenlo::Fail("expected KEY=VALUE");
    }
    const std::string key = text.substr(0, equals);
    const size_t dot = key.find('.');
    // KeyOf would take a line starting with "#" or ";" for a comment, so such a key could be
    // written but never found again.
    if (key.empty() || Fenlo::Trim(key) != key || BreaksALine(key) || key[0] == '#' || key[0] == ';' ||
        key.find_first_of(" \t") != std::string::npos || dot == std::string::npos || dot == 0 ||
        dot + 1 == key.size()) {
        return Fenlo::Fail("invalid key \"" + (BreaksALine(key) ? std::string("?") : key) +
                           "\": expected section.key without blanks");
    }
    const std::string value = text.substr(equals + 1);
    if (BreaksALine(value)) {
        return Fenlo::Fail("the value of " + key + " holds a line break");
    }
    // The configuration reads values trimmed; say so now rather than store what is not read back.
    if (Fenlo::Trim(value) != value) {
        return Fenlo::Fail("the value of " + key + " starts or ends with a blank");
    }
    return ConfigAssignment{key, value};
}

std::string ApplyAssignments(const std::string& text, const std::vector<ConfigAssignment>& assignments) {
    const size_t firstEnd = text.find('\n');
    const bool crlf = firstEnd != std::string::npos && firstEnd > 0 && text[firstEnd - 1] == '\r';
    const std::string end = crlf ? "\r\n" : "\n";

    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    // Each assignment works on the lines the previous one left, so when a key is given twice the
    // later value wins and one line remains.
    for (const ConfigAssignment& assignment : assignments) {
        const std::string entry = assignment.key + "=" + assignment.value + (crlf ? "\r" : "");
        bool placed = false;
        std::vector<std::string> kept;
        for (const std::string& existing : lines) {
            if (KeyOf(existing) != assignment.key) {
                kept.push_back(existing);
            } else if (!placed) {
                kept.push_back(entry);
                placed = true;
            }
        }
        if (!placed) {
            kept.push_back(entry);
        }
        lines.swap(kept);
    }
    std::string result;
    for (const std::string& kept : lines) {
        result += kept;
        // getline leaves the CR of a CR LF line on it.
        result += (!kept.empty() && kept.back() == '\r') ? "\n" : end;
    }
    return result;
}

bool IsKnownKey(const std::string& defaults, const std::string& key) {
    std::istringstream in(defaults);
    std::string line;
    while (std::getline(in, line)) {
        const std::string named = CommentedKeyOf(line);
        if (!named.empty() && MatchesPattern(named, key)) {
            return true;
        }
    }
    return false;
}

}  // namespace fenlo
