/*
 * Pins down the small text helpers by input and expected output: trimming, splitting, percent
 * encoding, random text, hashing, length-prefixed fields and error texts. The splitter and the
 * field reader carry a position from call to call, so their tests also check where it stops at the
 * end of the text and on errors.
 */
#include "stringhelpers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Fenlo;

TEST(Trim, RemovesBlanksTabsAndLineEndsOnlyAtTheEnds) {
    EXPECT_EQ(Trim(" \t\r\n "), "");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim("\t a b \r\n"), "a b");
    EXPECT_EQ(Trim("x"), "x");
}

// Collects fields until `position` shows the end. It is passed by reference so that the caller can
// check where reading stopped: for "a,,b" it goes 0, 2, 3 and then npos.
std::vector<std::string> AllTokens(const std::string& text, char separator, size_t& position) {
    std::vector<std::string> tokens;
    // Both checks are needed. After a last field without a separator the position is npos, but
    // after a trailing separator it equals the size of the text.
    while (position != std::string::npos && position < text.size()) {
        tokens.push_back(NextToken(text, separator, position));
    }
    return tokens;
}

TEST(NextToken, YieldsEmptyFieldsBetweenSeparatorsAndEndsWithNone) {
    size_t position = 0;
    EXPECT_EQ(AllTokens("a,,b", ',', position), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(position, std::string::npos);
    // `position` is npos by now, and a further call still answers with an empty field.
    EXPECT_EQ(NextToken("a,,b", ',', position), "");
}

TEST(NextToken, StopsAtTheEndAfterATrailingSeparator) {
    size_t position = 0;
    EXPECT_EQ(NextToken("a,", ',', position), "a");
    // The position after "a," is 2, the size of the text. The next call yields an empty field and
    // doesn't move it, so a loop that waits for npos alone would never end.
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(NextToken("a,", ',', position), "");
    EXPECT_EQ(position, 2u);
}

TEST(PercentEncode, EncodesTheReservedSetAndCopiesEverythingElse) {
    EXPECT_EQ(PercentEncode("a b&c"), "a%20b%26c");
    EXPECT_EQ(PercentEncode("x-y.z_w*"), "x-y.z_w*");
    EXPECT_EQ(PercentEncode("/:;=?@[\\]^`{|}~\"#$%'+,<>"),
              "%2F%3A%3B%3D%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%22%23%24%25%27%2B%2C%3C%3E");
    // The two bytes of a UTF-8 letter and a line feed pass through unchanged, so neither bytes
    // above ASCII nor control characters are encoded.
    EXPECT_EQ(PercentEncode(std::string("\xC3\xA9\n", 3)), std::string("\xC3\xA9\n", 3));
}

TEST(RandomAlphanumeric, GivesTheRequestedLengthFromTheAlphabet) {
    EXPECT_EQ(RandomAlphanumeric(0), "");
    const std::string text = RandomAlphanumeric(500);
    ASSERT_EQ(text.size(), 500u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    // Two draws of 32 characters from 62 agree with a chance of 1 in 62 to the power of 32, so
    // equal texts would mean a generator that repeats itself.
    EXPECT_NE(RandomAlphanumeric(32), RandomAlphanumeric(32));
}

// A digest of 32 bytes takes 44 Base64 characters, the last of them one "=" of padding.
TEST(Sha256Base64, EncodesTheDigestInPaddedBase64) {
    EXPECT_EQ(Sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(Sha256Base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(FieldReader, ReadsChainedFieldsAndReportsTheEnd) {
    // A field is its length, a colon, the value and a semicolon. "0:;" is a valid empty field and
    // must overwrite the old content of `b`.
    const std::string text = "3:abc;0:;2:xy;";
    FieldReader reader(text);
    std::string a = "unchanged", b = "unchanged", c;
    reader.Read(a).Read(b).Read(c);
    EXPECT_FALSE(reader.HasError());
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(b, "");
    EXPECT_EQ(c, "xy");
    std::string d = "kept";
    // Nothing is left to read, so this call reports the end and leaves `d` alone.
    reader.Read(d);
    EXPECT_EQ(reader.GetError(), "End of string");
    EXPECT_EQ(d, "kept");
}

TEST(FieldReader, RefusesMalformedFieldsAndLeavesTheOutput) {
    // Position is where the reader stopped: after every digit of the length.
    const struct {
        const char* text;
        const char* error;
        size_t position;
    } cases[] = {
        {"3:ab", "Field size extends beyond string length", 1},
        {"3:abcd", "Missing value separator", 1},
        {"3:abc", "Missing value separator", 1},
        {":abc;", "No field size value", 0},
        {"3abc;", "Missing field size separator", 1},
        {"123ab", "Missing field size separator", 3},
        {"3", "Missing field size separator", 1},
        {"", "End of string", 0},
        {"99999999999999999999999:a;", "Field size extends beyond string length", 23},
        {"99999999999999999999999x", "Missing field size separator", 23},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        FieldReader reader(text);
        std::string output = "kept";
        reader.Read(output);
        EXPECT_EQ(reader.GetError(), c.error) << c.text;
        EXPECT_EQ(reader.GetPosition(), c.position) << c.text;
        EXPECT_EQ(output, "kept") << c.text;
    }
}

TEST(MosquittoErrorText, AddsTheCodeAndErrno) {
    // Cleared so that an error left by an earlier call doesn't get into the text.
    errno = 0;
    const std::string text = MosquittoErrorText(14);
    EXPECT_NE(text.find(" (rc=14, errno="), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
}
