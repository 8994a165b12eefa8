/*
 * Walks a text document line by line with one cursor and applies signed blocks to state held in
 * the object. Parse peeks at a header to pick the block method; that method reads its lines in a
 * fixed order, rebuilds the signed text from the values read, and changes the state only once the
 * signatures have verified. Roots vouch for intermediates, and an intermediate for a blacklisting
 * or a certificate. Errors quote the line read last, so a check must run before the next read or
 * keep its own Line. Trusted roots and the index have to be set before Parse.
 */
#include "sentrelkeyupdateparser.h"

#include <algorithm>
#include <set>
#include <utility>

namespace Fenlo {

namespace {

// A line of up to 63 characters is quoted whole; a longer one is cut to 61 plus three dots, 64 in
// all.
constexpr size_t kMaxLineTextLength = 63;
constexpr size_t kCutLineTextLength = 61;
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxIdLength = 128;
constexpr unsigned kRootKeyMinBits = 4096;
constexpr unsigned kIntermediateKeyMinBits = 2048;
constexpr unsigned kCertificateKeyMinBits = 2048;
// Counts of distinct roots. The replaced root cannot sign its own update, so at least five roots
// must be known for four to be left.
constexpr size_t kRootUpdateSigners = 4;
constexpr size_t kRevocationSigners = 2;
constexpr size_t kIntermediateSigners = 3;

const char* const kCertificateBegin = "BEGIN CERTIFICATE";
const char* const kCertificateEnd = "END CERTIFICATE";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Blanks only; a carriage return stays part of the value.
std::string trimBlanks(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The keyword as a whole word at the start of the line.
bool startsWithKeyword(const std::string& line, const std::string& keyword) {
    if (!startsWith(line, keyword)) {
        return false;
    }
    // Looser than isHeaderOf: "key" matches "key abc" but not "keys: abc". readHeader_ uses the
    // difference to choose its error message.
    return line.size() == keyword.size() || isBlank(line[keyword.size()]) || line[keyword.size()] == ':';
}

// The keyword, optional blanks and a colon.
bool isHeaderOf(const std::string& line, const std::string& keyword) {
    if (!startsWith(line, keyword)) {
        return false;
    }
    size_t pos = keyword.size();
    while (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    return pos < line.size() && line[pos] == ':';
}

// Leaves out the colon that separates fields in the signed texts and the comma that ends a
// signer's name in a signature line. Explicit ranges keep the answer independent of the locale.
bool isNameChar(char c) {
    return c == ' ' || c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Yields one part more than there are commas and keeps empty parts: "a,,b" gives "a", "" and "b",
// and a text without commas comes back as one part.
std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string messageFor(const std::string& lineText, size_t lineNumber, const std::string& detail) {
    std::string shown = lineText;
    if (shown.size() > kMaxLineTextLength) {
        shown = shown.substr(0, kCutLineTextLength) + "...";
    }
    std::string message = "Invalid Key Update on line \"" + shown + "\" (" + std::to_string(lineNumber) + ")";
    if (!detail.empty()) {
        message += ": " + detail;
    }
    return message;
}

}  // namespace

SentrelKeyUpdateParser::InvalidKeyUpdateException::InvalidKeyUpdateException(const std::string& lineText,
                                                                             size_t lineNumber,
                                                                             const std::string& detail)
    : lineNumber_(lineNumber), detail_(detail), message_(messageFor(lineText, lineNumber, detail)) {}

SentrelKeyUpdateParser::BlacklistedCertificateException::BlacklistedCertificateException(
    const std::string& lineText, size_t lineNumber)
    : InvalidKeyUpdateException(lineText, lineNumber,
                                "This certificate has been blacklisted by its intermediate") {}

SentrelKeyUpdateParser::RevokedIntermediateKeyException::RevokedIntermediateKeyException(
    const std::string& lineText, size_t lineNumber)
    : InvalidKeyUpdateException(lineText, lineNumber, "This intermediate key has been revoked") {}

SentrelKeyUpdateParser::SentrelKeyUpdateParser(std::string document) : document_(std::move(document)) {}

void SentrelKeyUpdateParser::SetIndex(uint16_t index) {
    index_ = index;
}

void SentrelKeyUpdateParser::AddRootKey(const std::string& name, const std::string& base64Key) {
    rootKeys_[name] = RSA::ParsePublicKey(base64Key, 0);
}

void SentrelKeyUpdateParser::AddRevokedIntermediate(const std::string& name) {
    revoked_.push_back(name);
}

void SentrelKeyUpdateParser::AddBlacklistEntry(const std::string& intermediateName,
                                               const std::string& certificateId) {
    blacklist_[intermediateName].push_back(certificateId);
}

std::map<std::string, std::string> SentrelKeyUpdateParser::GetRootKeys() const {
    std::map<std::string, std::string> keys;
    for (const auto& entry : rootKeys_) {
        keys[entry.first] = entry.second.GetText();
    }
    return keys;
}

void SentrelKeyUpdateParser::Parse() {
    // Only the cursor restarts. Keys, index, revocations and blacklist keep what earlier calls
    // left in them.
    offset_ = 0;
    lineNumber_ = 1;
    last_ = Line();
    while (true) {
        skipIgnored_();
        if (atEnd_()) {
            return;
        }
        const std::string line = peekLine_();
        if (isHeaderOf(line, "root-update")) {
            parseRootUpdate_();
        } else if (isHeaderOf(line, "revocation")) {
            parseRevocation_();
        } else if (isHeaderOf(line, "blacklist")) {
            parseBlacklist_();
        } else if (isHeaderOf(line, "intermediate")) {
            // A standalone intermediate block is checked in full, but its result is dropped:
            // blacklist and certificate blocks carry their own intermediate.
            parseIntermediate_();
        } else if (isHeaderOf(line, "certificate")) {
            parseCertificate_();
        } else {
            // Reading the line makes it last_, which is the line fail_ quotes.
            readLine_();
            fail_("Unexpected line");
        }
    }
}

// --- cursor -----------------------------------------------------------------------------------

std::string SentrelKeyUpdateParser::peekLine_() const {
    if (atEnd_()) {
        return std::string();
    }
    const size_t end = document_.find('\n', offset_);
    return document_.substr(offset_, end == std::string::npos ? std::string::npos : end - offset_);
}

std::string SentrelKeyUpdateParser::readLine_() {
    std::string line = peekLine_();
    // Set even at the end of the document, so that an error there quotes an empty text and the
    // next line number instead of the previous line.
    last_.number = lineNumber_;
    last_.start = offset_;
    if (!atEnd_()) {
        // The 1 steps over the line feed. After a last line without one, offset_ is one past the
        // size, hence the >= in atEnd_.
        offset_ += line.size() + 1;
        ++lineNumber_;
    }
    return line;
}

// Skips empty lines and lines starting with # or //. A line holding only blanks or a carriage
// return is not empty and stops it. last_ is left alone, so an error raised after skipping still
// quotes the line read before.
void SentrelKeyUpdateParser::skipIgnored_() {
    while (!atEnd_()) {
        const std::string line = peekLine_();
        if (!line.empty() && !startsWith(line, "#") && !startsWith(line, "//")) {
            return;
        }
        offset_ += line.size() + 1;
        ++lineNumber_;
    }
}

std::string SentrelKeyUpdateParser::lineText_(const Line& line) const {
    // The start can lie one past the end after a final line without a line feed, where substr
    // would throw std::out_of_range.
    if (line.start >= document_.size()) {
        return std::string();
    }
    const size_t end = document_.find('\n', line.start);
    return document_.substr(line.start, end == std::string::npos ? std::string::npos : end - line.start);
}

void SentrelKeyUpdateParser::fail_(const std::string& detail) const {
    failAt_(last_, detail);
}

void SentrelKeyUpdateParser::failAt_(const Line& line, const std::string& detail) const {
    throw InvalidKeyUpdateException(lineText_(line), line.number, detail);
}

// --- lines ------------------------------------------------------------------------------------

std::string SentrelKeyUpdateParser::readHeader_(const std::string& keyword) {
    skipIgnored_();
    const std::string line = readLine_();
    if (!startsWithKeyword(line, keyword)) {
        // The search runs on through the rest of the document, so the colon found may belong to a
        // later line.
        const size_t colon = document_.find(':', last_.start);
        if (colon == std::string::npos) {
            fail_("Unexpected line (expected " + keyword + ":)");
        }
        // Only this line is quoted back: the document is outside input and the message ends up
        // in log and event lines.
        std::string got = document_.substr(last_.start, colon - last_.start);
        got = got.substr(0, got.find('\n'));
        fail_("Unexpected header (got " + got + ", expected " + keyword + ")");
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        fail_("Trying to retrieve a value, but no header found");
    }
    if (!isHeaderOf(line, keyword)) {
        fail_("Unexpected header (got " + line.substr(0, colon) + ", expected " + keyword + ")");
    }
    const std::string value = trimBlanks(line.substr(colon + 1));
    if (value.empty()) {
        fail_("Line without a value");
    }
    return value;
}

uint16_t SentrelKeyUpdateParser::readIndex_() {
    const std::string value = readHeader_("idx");
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fail_("Unexpected index (not a valid integer)");
    }
    uint32_t parsed = 0;
    for (char c : value) {
        parsed = parsed * 10 + static_cast<uint32_t>(c - '0');
        // Stopping past 65535 keeps the 32-bit sum from overflowing on long digit strings. The 0
        // put in its place cannot match, as expected is at least 1: with index_ 5, "6" passes
        // while "7" and "70000" are refused.
        if (parsed > 0xFFFF) {
            parsed = 0;
            break;
        }
    }
    // Computed in 32 bits: at index 65535 no value can match, so the index never wraps to 0,
    // which would let old signed blocks be replayed.
    const uint32_t expected = static_cast<uint32_t>(index_) + 1;
    if (parsed != expected) {
        fail_("Unexpected index (got " + value + ", expected " + std::to_string(expected) + ")");
    }
    return static_cast<uint16_t>(parsed);
}

// Consumes ignored lines but leaves the header itself unread, so that readHeader_ can take it
// afterwards. False at the end of the document.
bool SentrelKeyUpdateParser::nextIsHeader_(const std::string& keyword) {
    skipIgnored_();
    return !atEnd_() && isHeaderOf(peekLine_(), keyword);
}

RSA::PublicKey SentrelKeyUpdateParser::readKey_(unsigned minBits) {
    const std::string value = readHeader_("key");
    try {
        return RSA::ParsePublicKey(value, minBits);
    } catch (const RSA::InvalidKeyException& e) {
        fail_(std::string("Invalid key (") + e.what() + ")");
    }
}

// Has to be called right after the name was read, because fail_ quotes last_.
void SentrelKeyUpdateParser::checkName_(const std::string& name) const {
    if (name.size() > kMaxNameLength) {
        fail_("Invalid name (too long)");
    }
    if (!std::all_of(name.begin(), name.end(), isNameChar)) {
        fail_("Invalid name (contains invalid chars)");
    }
}

void SentrelKeyUpdateParser::checkId_(const std::string& id) const {
    if (id.size() > kMaxIdLength) {
        fail_("Invalid ID (too long)");
    }
    if (!std::all_of(id.begin(), id.end(), isHexDigit)) {
        fail_("Invalid ID (contains invalid chars)");
    }
}

bool SentrelKeyUpdateParser::isRevoked_(const std::string& name) const {
    return std::find(revoked_.begin(), revoked_.end(), name) != revoked_.end();
}

// --- blocks -----------------------------------------------------------------------------------

// Reads a block's root signature lines and returns how many distinct roots signed `message`. A line
// without its parts, a signer that is not a root (or is the root being replaced) and a second line
// of a counted root are refused; a signature that does not verify is refused when `invalidIsFatal`,
// else passed over uncounted.
size_t SentrelKeyUpdateParser::countRootSignatures_(const std::string& message,
                                                    const std::string* replacedRoot, bool invalidIsFatal) {
    // Holds verified signers only, so one root cannot count twice. When invalidIsFatal is false, a
    // root whose first signature failed may appear again with one that verifies.
    std::set<std::string> signers;
    while (nextIsHeader_("signature")) {
        const std::vector<std::string> parts = splitAtCommas(readHeader_("signature"));
        if (parts.size() < 2) {
            fail_("Invalid signature (missing parts)");
        }
        const std::string& signer = parts[0];
        if (replacedRoot != nullptr && signer == *replacedRoot) {
            fail_("Invalid signature (a root key cannot sign itself)");
        }
        const auto root = rootKeys_.find(signer);
        if (root == rootKeys_.end()) {
            fail_("Invalid signature (" + signer + " is not a valid root key name)");
        }
        if (signers.count(signer) != 0) {
            fail_("Invalid signature (double signature from this root key)");
        }
        if (RSA::Verify(root->second, message, parts[1])) {
            signers.insert(signer);
        } else if (invalidIsFatal) {
            fail_("Invalid signature (validation failed)");
        }
    }
    return signers.size();
}

// The signatures are checked against the root keys held before the update; the new key and index
// are stored at the end, so the replacement counts from the next block on.
void SentrelKeyUpdateParser::parseRootUpdate_() {
    const std::string name = readHeader_("root-update");
    if (rootKeys_.find(name) == rootKeys_.end()) {
        fail_(name + " is not a valid root key name");
    }
    const uint16_t index = readIndex_();
    const RSA::PublicKey key = readKey_(kRootKeyMinBits);
    // For root "r1" and index 6 this begins ":root-update:r1:6:", followed by the key text and
    // ":end:". The number is written afresh, so "idx: 006" leads to the same signed text.
    const std::string message =
        ":root-update:" + name + ":" + std::to_string(index) + ":" + key.GetText() + ":end:";

    const size_t signers = countRootSignatures_(message, &name, true);
    if (signers < kRootUpdateSigners) {
        fail_("Invalid root update (not enough signatures)");
    }
    rootKeys_[name] = key;
    index_ = index;
}

void SentrelKeyUpdateParser::parseRevocation_() {
    const std::string name = readHeader_("revocation");
    checkName_(name);
    const uint16_t index = readIndex_();
    const std::string message = ":revocation:" + name + ":" + std::to_string(index) + ":end:";

    const size_t signers = countRootSignatures_(message, nullptr, true);
    if (signers < kRevocationSigners) {
        fail_("Invalid revocation (not enough signatures)");
    }
    revoked_.push_back(name);
    // Entries of a revoked intermediate are no longer needed, because parseIntermediate_ throws
    // for its name before the blacklist is looked up.
    blacklist_.erase(name);
    index_ = index;
}

void SentrelKeyUpdateParser::parseBlacklist_() {
    const std::string id = readHeader_("blacklist");
    checkId_(id);
    const uint16_t index = readIndex_();
    const std::string signature = readHeader_("signature");
    // Kept because parseIntermediate_ moves last_ on, and a failed signature is to be reported on
    // its own line.
    const Line signatureLine = last_;
    const Intermediate intermediate = parseIntermediate_();
    const std::string message = ":blacklist:" + id + ":" + std::to_string(index) + ":end:";
    if (!RSA::Verify(intermediate.key, message, signature)) {
        failAt_(signatureLine, "Invalid signature (validation failed)");
    }
    // Filed under the intermediate that signed, so the entry has no effect on certificates signed
    // by another one.
    blacklist_[intermediate.name].push_back(id);
    index_ = index;
}

// Returns name and key only when at least three distinct roots have verified them. A revoked name
// is refused before its key and signatures are read.
SentrelKeyUpdateParser::Intermediate SentrelKeyUpdateParser::parseIntermediate_() {
    const std::string name = readHeader_("intermediate");
    checkName_(name);
    if (isRevoked_(name)) {
        throw RevokedIntermediateKeyException(lineText_(last_), last_.number);
    }
    const RSA::PublicKey key = readKey_(kIntermediateKeyMinBits);
    const std::string message = ":intermediate:" + name + ":" + key.GetText() + ":end:";

    // A signature that does not verify is passed over: the block stands when enough others do.
    const size_t counted = countRootSignatures_(message, nullptr, false);
    if (counted < kIntermediateSigners) {
        fail_("Invalid intermediate key (not enough signatures)");
    }
    return Intermediate{name, key};
}

// Reads no index and leaves index_ as it is. A later certificate block overwrites the result of an
// earlier one.
void SentrelKeyUpdateParser::parseCertificate_() {
    const std::string id = readHeader_("certificate");
    const Line certificateLine = last_;
    checkId_(id);
    const RSA::PublicKey key = readKey_(kCertificateKeyMinBits);
    std::string body;
    const std::string pem = readCertificatePem_(body);
    const std::string signature = readHeader_("signature");
    const Line signatureLine = last_;
    const Intermediate intermediate = parseIntermediate_();

    const auto listed = blacklist_.find(intermediate.name);
    // Checked before the signature, so a listed certificate gives the blacklist error even if its
    // signature would fail too.
    if (listed != blacklist_.end() &&
        std::find(listed->second.begin(), listed->second.end(), id) != listed->second.end()) {
        throw BlacklistedCertificateException(lineText_(certificateLine), certificateLine.number);
    }
    // body has no line feeds, so where the PEM lines are wrapped does not alter the signed text.
    const std::string message = ":certificate:" + id + ":" + key.GetText() + ":" + body + ":end:";
    if (!RSA::Verify(intermediate.key, message, signature)) {
        failAt_(signatureLine, "Invalid signature (validation failed)");
    }
    // Stored last, so a block that fails leaves the key and certificate of an earlier one in
    // place.
    pinnedPublicKey_ = key.GetText();
    certificate_ = pem;
}

// Returns the block as it stands in the document, boundary lines and inner line feeds included,
// and leaves the joined Base64 lines in body.
std::string SentrelKeyUpdateParser::readCertificatePem_(std::string& body) {
    const std::string unexpectedEnd = "Error parsing certificate: Unexpected end of file";
    // A boundary is dashes, the boundary text, dashes.
    auto checkBoundary = [this, &unexpectedEnd](const std::string& line, const std::string& text) {
        const std::string expected = "Error parsing certificate: Expected ----" + text + "----";
        // The number of dashes does not matter. In "-----BEGIN CERTIFICATE-----" the text starts
        // at 5 and the closing dashes at 22, which gives the 17 characters to compare.
        const size_t textStart = line.find_first_not_of('-');
        if (line.empty() || line[0] != '-' || textStart == std::string::npos) {
            fail_(expected);
        }
        const size_t closing = line.find('-', textStart);
        if (closing == std::string::npos) {
            fail_(unexpectedEnd);
        }
        // Only dashes may follow the text; even a trailing carriage return is refused.
        if (line.compare(textStart, closing - textStart, text) != 0 ||
            line.find_first_not_of('-', closing) != std::string::npos) {
            fail_(expected);
        }
    };

    skipIgnored_();
    if (atEnd_()) {
        // Moves last_ to the end of the document, so the error does not quote the line before.
        readLine_();
        fail_(unexpectedEnd);
    }
    checkBoundary(readLine_(), kCertificateBegin);
    const size_t pemStart = last_.start;

    // Inside the block every line is taken as it stands: Base64 lines may begin with "//".
    body.clear();
    while (true) {
        if (atEnd_()) {
            fail_(unexpectedEnd);
        }
        const std::string line = readLine_();
        if (!line.empty() && line[0] == '-') {
            checkBoundary(line, kCertificateEnd);
            // last_ is the END line here; adding its length without a line feed ends the text
            // right after the closing dashes.
            return document_.substr(pemStart, last_.start + line.size() - pemStart);
        }
        body += line;
    }
}

}  // namespace Fenlo
