/*
 * Hides secrets in text bound for the log. MaskedForLog walks the text once without parsing it as
 * JSON: it copies each quoted string whole, and where a colon follows and IsSecretMemberName
 * accepts the name, it writes the mask and lets valueEnd find where copying resumes. MaskSecrets
 * instead replaces known secret values wherever they stand. The functions keep no state between
 * calls.
 */
#include "logmask.h"

#include <algorithm>
#include <cctype>

namespace Fenlo {

namespace {

const char* const kMask = "\"***\"";

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the string that starts at `at` (on its quote): one past its closing quote, or the end of
// the text when it is never closed.
size_t stringEnd(const std::string& text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Passes over the character after a backslash, so an escaped quote does not end the
            // string.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The end of the value that starts at `at`: a string, an object or array (with everything nested in
// it), or a bare word up to the next separator.
size_t valueEnd(const std::string& text, size_t at) {
    if (at >= text.size()) {
        return at;
    }
    if (text[at] == '"') {
        return stringEnd(text, at);
    }
    if (text[at] == '{' || text[at] == '[') {
        // The scan starts on an opening bracket, so depth is at least 1 before a closing one is
        // met and cannot wrap below zero.
        size_t depth = 0;
        for (size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                // Stops on the closing quote, which the loop's ++i then passes; a bracket inside a
                // string is therefore not counted.
                i = stringEnd(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return text.size();
    }
    size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isSpace(text[i])) {
        ++i;
    }
    return i;
}

}  // namespace

bool IsSecretMemberName(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (endsWith(lower, "key")) {
        return true;
    }
    for (const char* part : {"password", "passwd", "secret", "token", "credential"}) {
        if (lower.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string MaskedForLog(const std::string& text, size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 32);
    size_t i = 0;
    while (i < text.size() && out.size() < limit) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        const size_t end = stringEnd(text, i);
        out.append(text, i, end - i);
        size_t colon = end;
        while (colon < text.size() && isSpace(text[colon])) {
            ++colon;
        }
        if (colon < text.size() && text[colon] == ':' && end - i >= 2 &&
            IsSecretMemberName(text.substr(i + 1, end - i - 2))) {
            size_t value = colon + 1;
            while (value < text.size() && isSpace(text[value])) {
                ++value;
            }
            // Keeps the colon and spacing as they were: {"key" : 12} becomes {"key" : "***"}.
            out.append(text, end, value - end);
            out.append(kMask);
            i = valueEnd(text, value);
        } else {
            i = end;
        }
    }
    // A string is appended whole and may overshoot the limit, hence the cut even when the text was
    // read to its end.
    if (i < text.size() || out.size() > limit) {
        out.resize(std::min(out.size(), limit));
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string MaskSecrets(std::string text, const std::string& secret, const std::string& otherSecret) {
    for (const std::string* s : {&secret, &otherSecret}) {
        // An empty secret would be found at every position, and the loop would insert masks
        // without end.
        if (s->empty()) {
            continue;
        }
        // Resumes after the four characters just written, so a secret made of asterisks cannot
        // match its own mask for ever.
        for (size_t at = text.find(*s); at != std::string::npos; at = text.find(*s, at + 4)) {
            text.replace(at, s->size(), "****");
        }
    }
    return text;
}

}  // namespace Fenlo
