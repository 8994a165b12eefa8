#pragma once

#include <cryptopp/rsa.h>

#include <exception>
#include <string>

namespace Fenlo {
namespace RSA {

// Raised when a key text does not decode, does not validate or is shorter than required.
class InvalidKeyException : public std::exception {
public:
    enum class Reason { DecodeError, ValidationError, TooShort };

    explicit InvalidKeyException(Reason reason);

    const char* what() const noexcept override { return message_.c_str(); }
    Reason GetReason() const { return reason_; }

    static std::string ReasonText(Reason reason);

private:
    Reason reason_;
    std::string message_;
};

// A public key together with the Base64 text it was read from (or exported to).
class PublicKey {
public:
    PublicKey() = default;
    PublicKey(std::string text, const CryptoPP::RSA::PublicKey& key) : text_(std::move(text)), key_(key) {}

    const std::string& GetText() const { return text_; }
    const CryptoPP::RSA::PublicKey& GetKey() const { return key_; }
    bool IsEmpty() const { return key_.GetModulus().IsZero() || key_.GetPublicExponent().IsZero(); }
    unsigned GetBits() const { return key_.GetModulus().BitCount(); }

private:
    std::string text_;
    CryptoPP::RSA::PublicKey key_;
};

// A private key, its public half and the Base64 private key text. Empty until parsed or generated.
class KeyPair {
public:
    KeyPair() = default;

    const std::string& GetText() const { return text_; }
    const CryptoPP::RSA::PublicKey& GetPublic() const { return public_; }
    const CryptoPP::RSA::PrivateKey& GetPrivate() const { return private_; }
    bool IsEmpty() const { return public_.GetModulus().IsZero() || public_.GetPublicExponent().IsZero(); }
    unsigned GetBits() const { return public_.GetModulus().BitCount(); }

private:
    friend KeyPair ParsePrivateKey(const std::string& text, unsigned minBits);
    friend void Generate(KeyPair& pair, unsigned bits);

    std::string text_;
    CryptoPP::RSA::PublicKey public_;
    CryptoPP::RSA::PrivateKey private_;
};

extern const char* const kPublicKeyLabel;   // "PUBLIC KEY"
extern const char* const kPrivateKeyLabel;  // "RSA PRIVATE KEY"

// Base64 of an X.509 SubjectPublicKeyInfo, no PEM lines. minBits 0 accepts any size.
// Throws InvalidKeyException.
PublicKey ParsePublicKey(const std::string& text, unsigned minBits = 0);

// Base64 of a PKCS #1 RSAPrivateKey, no PEM lines. A DER decoding failure propagates as
// CryptoPP::BERDecodeErr, a key failing validation as std::runtime_error "Invalid private key",
// a key shorter than minBits as InvalidKeyException.
KeyPair ParsePrivateKey(const std::string& text, unsigned minBits = 0);

// Fresh key pair of `bits` bits with public exponent 17; its text becomes the private key text.
void Generate(KeyPair& pair, unsigned bits);

std::string ExportPublicKey(const KeyPair& pair, bool pem = false);
// The text as it was read.
std::string ExportPublicKey(const PublicKey& key, bool pem = false);
std::string ExportPrivateKey(const KeyPair& pair, bool pem = false);

// RFC 7468 block: boundary lines and the text in 64-character lines, each ending in a line feed.
std::string ToPem(const std::string& base64, const std::string& label);

// RSASSA-PSS, SHA-256, MGF1-SHA-256, 32-byte salt; returns the Base64 signature.
std::string Sign(const KeyPair& pair, const std::string& message);
// False for a signature that does not decode, has the wrong length or does not verify.
bool Verify(const PublicKey& key, const std::string& message, const std::string& signatureBase64);

}  // namespace RSA
}  // namespace Fenlo
