/*
 * Supplies small text helpers: trimming, splitting, escaping, random strings, a digest and a
 * reader of length-prefixed fields. NextToken and FieldReader work in steps and advance a position
 * kept between calls, by the caller or by the object. A failed Read leaves the position on a
 * character that is no digit, or at the end, so later reads fail too and a chain of reads can be
 * checked once at its end.
 */
#include "stringhelpers.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <mosquittopp.h>

#include <cerrno>
#include <cstring>

namespace Fenlo {

const char* const kBlankSet = " \t\n\r";

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(kBlankSet);
    if (begin == std::string::npos) {
        return std::string();
    }
    const size_t end = text.find_last_not_of(kBlankSet);
    return text.substr(begin, end - begin + 1);
}

std::string NextToken(const std::string& text, char separator, size_t& position) {
    // A text that ends in the separator leaves position at text.size(), not npos: for "a;" the
    // first call returns "a" and sets 2, and the next returns an empty string without moving it.
    if (position == std::string::npos || position >= text.size()) {
        return std::string();
    }
    const size_t found = text.find(separator, position);
    if (found == std::string::npos) {
        std::string token = text.substr(position);
        position = std::string::npos;
        return token;
    }
    std::string token = text.substr(position, found - position);
    position = found + 1;
    return token;
}

std::string PercentEncode(const std::string& text) {
    static const char* const encoded = " &<>\"#$%'+,/:;=?@[\\]^`{|}~";
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // strchr also matches the terminating NUL, so that character is excluded first. Example:
        // '/' is 0x2F and becomes "%2F"; bytes from 0x80 up pass unchanged.
        if (c != '\0' && std::strchr(encoded, c) != nullptr) {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string EscapeLineBreaks(const std::string& text) {
    if (text.find_first_of("\r\n") == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string RandomAlphanumeric(size_t n) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    CryptoPP::AutoSeededRandomPool pool;
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // 62 counts the letters and digits without the NUL that ends the array.
        out += alphabet[pool.GenerateByte() % 62];
    }
    return out;
}

std::string Sha256Base64(const std::string& bytes) {
    CryptoPP::SHA256 hash;
    std::string out;
    // Each filter owns the one attached to it, so the plain news are freed with source. The
    // argument true pumps the whole input inside the constructor, so out is complete before the
    // return.
    CryptoPP::StringSource source(
        bytes, true,
        new CryptoPP::HashFilter(hash, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false)));
    return out;
}

FieldReader::FieldReader(const char* text, size_t length) : text_(text), length_(length) {}

FieldReader::FieldReader(const std::string& text) : text_(text.data()), length_(text.size()) {}

FieldReader& FieldReader::Read(std::string& output) {
    if (position_ >= length_) {
        error_ = "End of string";
        return *this;
    }
    size_t position = position_;
    size_t size = 0;
    bool digits = false;
    // A length that does not fit cannot lie inside the text either; that is reported only after
    // the separator check, in the reader's usual order.
    bool tooLarge = false;
    while (position < length_ && text_[position] >= '0' && text_[position] <= '9') {
        const size_t digit = static_cast<size_t>(text_[position] - '0');
        // Keeps the multiplication from overflowing: with length_ 25 the bound is 3, so 3 may
        // still grow to 39 but 4 may not take another digit. The digits are consumed either way.
        if (size > (length_ + 9) / 10) {
            tooLarge = true;
        } else {
            size = size * 10 + digit;
        }
        digits = true;
        ++position;
    }
    position_ = position;
    if (!digits) {
        error_ = "No field size value";
        return *this;
    }
    if (position_ >= length_ || text_[position_] != ':') {
        error_ = "Missing field size separator";
        return *this;
    }
    const size_t valueStart = position_ + 1;
    // The separator was found inside the text, so valueStart is at most length_ and the
    // subtraction cannot wrap, whereas valueStart + size could.
    if (tooLarge || size > length_ - valueStart) {
        error_ = "Field size extends beyond string length";
        return *this;
    }
    const size_t valueEnd = valueStart + size;
    if (valueEnd >= length_ || text_[valueEnd] != ';') {
        error_ = "Missing value separator";
        return *this;
    }
    // Reached only by a complete field, so output keeps its old value on an error. For "3:abc;"
    // valueStart is 2, valueEnd 5 and the next position 6.
    output.assign(text_ + valueStart, size);
    position_ = valueEnd + 1;
    return *this;
}

std::string MosquittoErrorText(int rc) {
    // Saved first, because the string work below may change errno.
    const int savedErrno = errno;
    return std::string(mosqpp::strerror(rc)) + " (rc=" + std::to_string(rc) +
           ", errno=" + std::to_string(savedErrno) + ")";
}

}  // namespace Fenlo
