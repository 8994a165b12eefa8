#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>

namespace Fenlo {

// Blank, tab, line feed and carriage return.
extern const char* const kBlankSet;

std::string Trim(const std::string& text);

// Returns the text from `position` up to the next separator and moves `position` past it;
// at the last token `position` becomes std::string::npos.
std::string NextToken(const std::string& text, char separator, size_t& position);

std::string PercentEncode(const std::string& text);

// The text with carriage returns and line feeds written as \r and \n, so that it stays on one line.
std::string EscapeLineBreaks(const std::string& text);

// n characters of 0-9a-zA-Z from a cryptographic random pool.
std::string RandomAlphanumeric(size_t n);

// Standard Base64 (padded, no line breaks) of the SHA-256 digest: always 44 characters.
std::string Sha256Base64(const std::string& bytes);

// Reads fields of the form <length>:<bytes>; from a borrowed text.
class FieldReader {
public:
    FieldReader(const char* text, size_t length);
    explicit FieldReader(const std::string& text);
    // The reader borrows its text: a temporary would be gone before the first read.
    explicit FieldReader(std::string&&) = delete;

    FieldReader& Read(std::string& output);
    bool HasError() const { return !error_.empty(); }
    const std::string& GetError() const { return error_; }
    size_t GetPosition() const { return position_; }

private:
    const char* text_;
    size_t length_;
    size_t position_ = 0;
    std::string error_;
};

std::string MosquittoErrorText(int rc);

// The whole text as a decimal number of type T: no blanks, no sign for unsigned types, no
// trailing characters, in range. Never undefined behaviour, whatever the text.
template <typename T>
bool ParseDecimal(const std::string& text, T& value) {
    static_assert(std::is_integral<T>::value, "integers only");
    if (text.empty() || text[0] == '+') {
        return false;
    }
    T parsed{};
    const char* const last = text.data() + text.size();
    const auto result = std::from_chars(text.data(), last, parsed);
    if (result.ec != std::errc() || result.ptr != last) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace Fenlo
