#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "rsa.h"

namespace Fenlo {

// Verifies a key-update document against the trust store it is given and applies its blocks in
// order: root-key replacements, intermediate revocations, certificate blacklistings and the pinned
// server certificate. A block only counts when enough root keys (or an intermediate key signed by
// enough of them) have signed it. The effects of blocks before a failing one stay applied.
class SentrelKeyUpdateParser {
public:
    class InvalidKeyUpdateException : public std::exception {
    public:
        InvalidKeyUpdateException(const std::string& lineText, size_t lineNumber, const std::string& detail);

        const char* what() const noexcept override { return message_.c_str(); }
        size_t GetLineNumber() const { return lineNumber_; }
        const std::string& GetDetail() const { return detail_; }

    private:
        size_t lineNumber_;
        std::string detail_;
        std::string message_;
    };

    class BlacklistedCertificateException : public InvalidKeyUpdateException {
    public:
        BlacklistedCertificateException(const std::string& lineText, size_t lineNumber);
    };

    class RevokedIntermediateKeyException : public InvalidKeyUpdateException {
    public:
        RevokedIntermediateKeyException(const std::string& lineText, size_t lineNumber);
    };

    explicit SentrelKeyUpdateParser(std::string document);

    void SetIndex(uint16_t index);
    // Throws RSA::InvalidKeyException when the text is not a public key.
    void AddRootKey(const std::string& name, const std::string& base64Key);
    void AddRevokedIntermediate(const std::string& name);
    void AddBlacklistEntry(const std::string& intermediateName, const std::string& certificateId);

    // Throws InvalidKeyUpdateException (or a derived one) at the first line that breaks a rule.
    void Parse();

    uint16_t GetIndex() const { return index_; }
    // Root name to Base64 SubjectPublicKeyInfo text.
    std::map<std::string, std::string> GetRootKeys() const;
    const std::vector<std::string>& GetRevokedIntermediates() const { return revoked_; }
    const std::map<std::string, std::vector<std::string>>& GetBlacklist() const { return blacklist_; }
    // Base64 public key of the server certificate, empty when the document had no certificate block.
    const std::string& GetPinnedPublicKey() const { return pinnedPublicKey_; }
    // PEM lines of the server certificate, without a final line end.
    const std::string& GetCertificate() const { return certificate_; }

private:
    struct Line {
        size_t number = 0;
        size_t start = 0;
    };
    struct Intermediate {
        std::string name;
        RSA::PublicKey key;
    };

    // Cursor
    bool atEnd_() const { return offset_ >= document_.size(); }
    std::string peekLine_() const;
    std::string readLine_();
    void skipIgnored_();
    std::string lineText_(const Line& line) const;
    [[noreturn]] void fail_(const std::string& detail) const;
    [[noreturn]] void failAt_(const Line& line, const std::string& detail) const;

    // Lines
    std::string readHeader_(const std::string& keyword);
    uint16_t readIndex_();
    bool nextIsHeader_(const std::string& keyword);
    RSA::PublicKey readKey_(unsigned minBits);
    void checkName_(const std::string& name) const;
    void checkId_(const std::string& id) const;
    bool isRevoked_(const std::string& name) const;

    // Blocks
    size_t countRootSignatures_(const std::string& message, const std::string* replacedRoot,
                                bool invalidIsFatal);
    void parseRootUpdate_();
    void parseRevocation_();
    void parseBlacklist_();
    Intermediate parseIntermediate_();
    void parseCertificate_();
    std::string readCertificatePem_(std::string& body);

    std::string document_;
    uint16_t index_ = 0;
    std::map<std::string, RSA::PublicKey> rootKeys_;
    std::vector<std::string> revoked_;
    std::map<std::string, std::vector<std::string>> blacklist_;
    std::string pinnedPublicKey_;
    std::string certificate_;

    size_t offset_ = 0;
    size_t lineNumber_ = 1;
    Line last_;
};

}  // namespace Fenlo
