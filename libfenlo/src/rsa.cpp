/*
 * Parses, generates and exports RSA keys and signs and verifies messages with PSS over SHA-256,
 * using Crypto++. Keys travel as base64 of their DER encoding, and ToPem wraps that text on
 * request. Parsing decodes, validates and then checks the length, so a key that comes back has
 * passed all three. Signatures are base64 too, and Verify undoes what Sign encodes.
 */
#include "rsa.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

#include <stdexcept>

namespace Fenlo {
namespace RSA {

namespace {

using PssSha256 = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>;

const char* const kMessagePrefix = "The given string could not be parsed as an RSA key: ";

std::string base64Decode(const std::string& text) {
    std::string out;
    // The source owns the attached filters and, with `true`, pumps everything through them in its
    // constructor, so `out` is complete on the next line. The decoder skips line breaks.
    CryptoPP::StringSource source(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}

std::string base64Encode(const std::string& bytes) {
    std::string out;
    // The `false` turns off line breaks: the result is a single line, and ToPem does the wrapping.
    CryptoPP::StringSource source(bytes, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string publicKeyText(const CryptoPP::RSA::PublicKey& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    // Writes the X.509 form, algorithm identifier included, which is what the "PUBLIC KEY" label
    // announces.
    key.DEREncode(sink);
    return base64Encode(der);
}

std::string privateKeyText(const CryptoPP::RSA::PrivateKey& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    // Writes the bare PKCS#1 key without a PKCS#8 envelope, matching the "RSA PRIVATE KEY" label
    // and the decoding call in ParsePrivateKey.
    key.DEREncodePrivateKey(sink);
    return base64Encode(der);
}

}  // namespace

const char* const kPublicKeyLabel = "PUBLIC KEY";
const char* const kPrivateKeyLabel = "RSA PRIVATE KEY";

std::string InvalidKeyException::ReasonText(Reason reason) {
    switch (reason) {
        case Reason::DecodeError:
            return "Decode error";
        case Reason::ValidationError:
            return "Validation error";
        case Reason::TooShort:
            return "Too Short";
    }
    return std::string();
}

InvalidKeyException::InvalidKeyException(Reason reason)
    : reason_(reason), message_(kMessagePrefix + ReasonText(reason)) {}

// Each stage reports its own reason through InvalidKeyException. A `minBits` of 0 skips the length
// check; with 2048, a 1024-bit key is refused as too short.
PublicKey ParsePublicKey(const std::string& text, unsigned minBits) {
    CryptoPP::RSA::PublicKey key;
    try {
        CryptoPP::StringSource source(base64Decode(text), true);
        key.BERDecode(source);
    } catch (const CryptoPP::Exception&) {
        throw InvalidKeyException(InvalidKeyException::Reason::DecodeError);
    }
    CryptoPP::AutoSeededRandomPool rng;
    bool valid = false;
    try {
        valid = key.Validate(rng, 2);
    } catch (const CryptoPP::Exception&) {
        valid = false;
    }
    if (!valid) {
        throw InvalidKeyException(InvalidKeyException::Reason::ValidationError);
    }
    if (minBits != 0 && key.GetModulus().BitCount() < minBits) {
        throw InvalidKeyException(InvalidKeyException::Reason::TooShort);
    }
    return PublicKey(text, key);
}

// Failures differ from ParsePublicKey: a decoding error leaves as the Crypto++ exception, a failed
// validation as std::runtime_error, and only a short key as InvalidKeyException. Callers have to
// expect all three.
KeyPair ParsePrivateKey(const std::string& text, unsigned minBits) {
    KeyPair pair;
    pair.text_ = text;
    CryptoPP::StringSource source(base64Decode(text), true);
    // The key has no optional parameters, and its length is whatever the decoded text holds.
    pair.private_.BERDecodePrivateKey(source, false, source.MaxRetrievable());
    CryptoPP::AutoSeededRandomPool rng;
    bool valid = false;
    try {
        // Level 2 also tests that the factors are prime, beyond checking that the numbers fit
        // together.
        valid = pair.private_.Validate(rng, 2);
    } catch (const CryptoPP::Exception&) {
        valid = false;
    }
    if (!valid) {
        throw std::runtime_error("Invalid private key");
    }
    if (minBits != 0 && pair.private_.GetModulus().BitCount() < minBits) {
        throw InvalidKeyException(InvalidKeyException::Reason::TooShort);
    }
    // The private key class derives from the public one, so this copies just the modulus and
    // public exponent.
    pair.public_ = CryptoPP::RSA::PublicKey(pair.private_);
    return pair;
}

void Generate(KeyPair& pair, unsigned bits) {
    CryptoPP::AutoSeededRandomPool rng;
    // Generation works on a local key, so a throw there leaves `pair` as it was. The three members
    // must then change together, since exports use the text and signing uses the key.
    CryptoPP::RSA::PrivateKey key;
    key.GenerateRandomWithKeySize(rng, bits);
    pair.private_ = key;
    pair.public_ = CryptoPP::RSA::PublicKey(key);
    pair.text_ = privateKeyText(key);
}

std::string ExportPublicKey(const KeyPair& pair, bool pem) {
    // The pair's stored text is the private key, so the public text is encoded anew here.
    const std::string text = publicKeyText(pair.GetPublic());
    return pem ? ToPem(text, kPublicKeyLabel) : text;
}

std::string ExportPublicKey(const PublicKey& key, bool pem) {
    return pem ? ToPem(key.GetText(), kPublicKeyLabel) : key.GetText();
}

std::string ExportPrivateKey(const KeyPair& pair, bool pem) {
    return pem ? ToPem(pair.GetText(), kPrivateKeyLabel) : pair.GetText();
}

std::string ToPem(const std::string& base64, const std::string& label) {
    std::string out = "-----BEGIN " + label + "-----\n";
    // Cuts lines of 64 characters, the last one shorter: 100 characters give lines of 64 and 36.
    // Empty input gives just the two boundary lines.
    for (size_t pos = 0; pos < base64.size(); pos += 64) {
        out += base64.substr(pos, 64);
        out += '\n';
    }
    out += "-----END " + label + "-----\n";
    return out;
}

// PSS mixes in a random salt, so signing the same message twice gives different texts. Check a
// signature with Verify, not by comparing strings.
std::string Sign(const KeyPair& pair, const std::string& message) {
    CryptoPP::AutoSeededRandomPool rng;
    PssSha256::Signer signer(pair.GetPrivate());
    std::string signature;
    CryptoPP::StringSource source(
        message, true, new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
    return base64Encode(signature);
}

// Answers false for an empty key and for Crypto++ errors alike, so callers cannot tell a malformed
// signature from a wrong one. A 2048-bit key needs exactly 256 decoded bytes.
bool Verify(const PublicKey& key, const std::string& message, const std::string& signatureBase64) {
    if (key.IsEmpty()) {
        return false;
    }
    try {
        const std::string signature = base64Decode(signatureBase64);
        PssSha256::Verifier verifier(key.GetKey());
        // A signature is exactly as long as the modulus; anything else is refused before the math.
        if (signature.size() != verifier.SignatureLength()) {
            return false;
        }
        return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                      reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                      signature.size());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

}  // namespace RSA
}  // namespace Fenlo
