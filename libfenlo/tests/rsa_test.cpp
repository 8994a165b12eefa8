/*
 * Checks parsing, export, generation, signing and verification of RSA keys. Keys travel as one
 * line of Base64 over DER, and the tests compare such texts from committed fixtures with what the
 * library reads and writes. Broken keys are made by changing a parsed fixture and encoding it
 * again with Crypto++. The last tests exchange signatures with a Python tool in both directions,
 * so that both sides agree on the message text, the padding and the key format.
 */
#include "rsa.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <gtest/gtest.h>

#include <boost/process.hpp>
#include <stdexcept>

#include "keyfixtures.h"

using namespace Fenlo;
using FenloTest::FixtureKeyPair;
using FenloTest::PrivateKeyText;
using FenloTest::PublicKeyText;

namespace {

// The false argument turns off line breaks, since the key texts are a single line. The source
// pumps everything through in its constructor and owns the attached filters, so the output is
// complete on return and nothing needs deleting.
std::string base64(const std::string& bytes) {
    std::string out;
    CryptoPP::StringSource source(bytes, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out;
    CryptoPP::StringSource source(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}

// Encodes without validating the key, which lets a test build well-formed DER around numbers that
// are not a usable key.
std::string publicKeyDer(const CryptoPP::RSA::PublicKey& key) {
    std::string der;
    CryptoPP::StringSink sink(der);
    key.DEREncode(sink);
    return der;
}

// Returns the reason for a refusal. Other exception types pass through and fail the test. When the
// text parses, the returned DecodeError is a mere placeholder: the recorded failure makes the test
// fail even where DecodeError was expected.
RSA::InvalidKeyException::Reason parseFailure(const std::string& text, unsigned minBits) {
    try {
        RSA::ParsePublicKey(text, minBits);
    } catch (const RSA::InvalidKeyException& e) {
        return e.GetReason();
    }
    ADD_FAILURE() << "parsed: " << text.substr(0, 40);
    return RSA::InvalidKeyException::Reason::DecodeError;
}

}  // namespace

TEST(Rsa, ParsesAPublicKeyTextAndKeepsItAsRead) {
    const std::string text = PublicKeyText("root1");
    const RSA::PublicKey key = RSA::ParsePublicKey(text, 2048);
    // The key keeps the text it was parsed from, and the export returns the same characters.
    EXPECT_EQ(key.GetText(), text);
    EXPECT_EQ(key.GetBits(), 2048u);
    EXPECT_EQ(key.GetKey().GetPublicExponent(), CryptoPP::Integer(65537));
    EXPECT_EQ(RSA::ExportPublicKey(key), text);
    EXPECT_FALSE(key.IsEmpty());
    EXPECT_TRUE(RSA::PublicKey().IsEmpty());
}

TEST(Rsa, RefusesMalformedPublicKeyTextsWithTheirReason) {
    using Reason = RSA::InvalidKeyException::Reason;
    CryptoPP::RSA::PublicKey evenModulus = RSA::ParsePublicKey(PublicKeyText("root1")).GetKey();
    // An RSA modulus is a product of odd primes, so adding 1 makes it even while the DER stays
    // well formed.
    evenModulus.SetModulus(evenModulus.GetModulus() + 1);
    CryptoPP::RSA::PublicKey evenExponent = evenModulus;
    // This key was copied from the one with the even modulus. Subtracting 1 restores the original
    // modulus, so the exponent is the only thing wrong with it.
    evenExponent.SetModulus(evenModulus.GetModulus() - 1);
    evenExponent.SetPublicExponent(65536);

    struct Case {
        const char* what;
        std::string text;
        unsigned minBits;
        Reason reason;
    };
    // Texts that do not decode as a public key, including PEM and a private key, give DecodeError.
    // Those that decode to impossible numbers give ValidationError. The size is judged against
    // minBits, so the same 2048-bit key that parses elsewhere is TooShort for 4096.
    const std::vector<Case> cases = {
        {"empty", "", 0, Reason::DecodeError},
        {"not Base64 DER", "bm90IGEga2V5", 0, Reason::DecodeError},
        {"PEM lines", RSA::ToPem(PublicKeyText("root1"), RSA::kPublicKeyLabel), 0, Reason::DecodeError},
        {"private key text", PrivateKeyText("root1"), 0, Reason::DecodeError},
        {"cut short", PublicKeyText("root1").substr(0, 200), 0, Reason::DecodeError},
        {"even modulus", base64(publicKeyDer(evenModulus)), 0, Reason::ValidationError},
        {"even exponent", base64(publicKeyDer(evenExponent)), 0, Reason::ValidationError},
        {"2048 bits for 4096", PublicKeyText("root1"), 4096, Reason::TooShort},
        {"1024 bits for 2048", PublicKeyText("short"), 2048, Reason::TooShort},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseFailure(c.text, c.minBits), c.reason) << c.what;
    }
    EXPECT_NO_THROW(RSA::ParsePublicKey(PublicKeyText("newroot"), 4096));
    // A minimum of 0 switches the size check off, so even the 1024-bit key passes.
    EXPECT_NO_THROW(RSA::ParsePublicKey(PublicKeyText("short"), 0));
}

TEST(Rsa, InvalidKeyMessageNamesTheReason) {
    const std::vector<std::pair<RSA::InvalidKeyException::Reason, std::string>> cases = {
        {RSA::InvalidKeyException::Reason::DecodeError, "Decode error"},
        {RSA::InvalidKeyException::Reason::ValidationError, "Validation error"},
        {RSA::InvalidKeyException::Reason::TooShort, "Too Short"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(RSA::InvalidKeyException(c.first).what()),
                  "The given string could not be parsed as an RSA key: " + c.second);
    }
}

TEST(Rsa, ParsesAPrivateKeyTextAndDerivesItsPublicHalf) {
    const std::string text = PrivateKeyText("server");
    const RSA::KeyPair pair = RSA::ParsePrivateKey(text);
    EXPECT_FALSE(pair.IsEmpty());
    EXPECT_EQ(pair.GetText(), text);
    EXPECT_EQ(RSA::ExportPrivateKey(pair), text);
    // The DER form written here matches the one the Python tool wrote.
    EXPECT_EQ(RSA::ExportPublicKey(pair), PublicKeyText("server"));
    EXPECT_TRUE(RSA::KeyPair().IsEmpty());
}

TEST(Rsa, RefusesBrokenPrivateKeyTexts) {
    // Undecodable private keys surface as the Crypto++ exception, unlike public keys, which report
    // InvalidKeyException with DecodeError. Callers have to handle both kinds.
    EXPECT_THROW(RSA::ParsePrivateKey("bm90IGEga2V5"), CryptoPP::BERDecodeErr);
    EXPECT_THROW(RSA::ParsePrivateKey(PublicKeyText("root1")), CryptoPP::BERDecodeErr);

    CryptoPP::RSA::PrivateKey inconsistent = FixtureKeyPair("root1").GetPrivate();
    // The changed exponent still encodes and decodes cleanly but no longer fits the other numbers,
    // so only the validation after decoding can refuse it.
    inconsistent.SetPrivateExponent(inconsistent.GetPrivateExponent() + 2);
    std::string der;
    CryptoPP::StringSink sink(der);
    inconsistent.DEREncodePrivateKey(sink);
    try {
        RSA::ParsePrivateKey(base64(der));
        ADD_FAILURE() << "an inconsistent key was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid private key");
    }

    try {
        RSA::ParsePrivateKey(PrivateKeyText("short"), 2048);
        ADD_FAILURE() << "a 1024-bit key passed a 2048-bit minimum";
    } catch (const RSA::InvalidKeyException& e) {
        EXPECT_EQ(e.GetReason(), RSA::InvalidKeyException::Reason::TooShort);
    }
}

TEST(Rsa, GeneratedPairUsesExponent17AndRoundTripsThroughItsTexts) {
    RSA::KeyPair pair;
    // Generate fills the pair passed in, including the text that GetText returns.
    RSA::Generate(pair, 1024);
    ASSERT_FALSE(pair.IsEmpty());
    EXPECT_EQ(pair.GetBits(), 1024u);
    EXPECT_EQ(pair.GetPublic().GetPublicExponent(), CryptoPP::Integer(17));
    EXPECT_EQ(RSA::ExportPrivateKey(pair), pair.GetText());

    // No minimum is passed here, and the 1024-bit key is still accepted.
    const RSA::PublicKey reparsed = RSA::ParsePublicKey(RSA::ExportPublicKey(pair));
    EXPECT_EQ(reparsed.GetKey().GetModulus(), pair.GetPublic().GetModulus());
    EXPECT_EQ(reparsed.GetKey().GetPublicExponent(), pair.GetPublic().GetPublicExponent());

    const RSA::KeyPair again = RSA::ParsePrivateKey(pair.GetText());
    EXPECT_EQ(again.GetPrivate().GetPrivateExponent(), pair.GetPrivate().GetPrivateExponent());
    EXPECT_EQ(again.GetPublic().GetModulus(), pair.GetPublic().GetModulus());
}

TEST(Rsa, PemFormWrapsTheTextIn64CharacterLines) {
    // 130 characters split into 64, 64 and 2. The 64-character text below must give one full line
    // and no empty line after it.
    const std::string text(130, 'A');
    EXPECT_EQ(RSA::ToPem(text, "PUBLIC KEY"), "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'A') + "\n" +
                                                  std::string(64, 'A') + "\nAA\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(RSA::ToPem(std::string(64, 'B'), "X"),
              "-----BEGIN X-----\n" + std::string(64, 'B') + "\n-----END X-----\n");

    const RSA::KeyPair pair = FixtureKeyPair("root2");
    // The second argument selects the PEM form. Its label differs between the halves: "PUBLIC KEY"
    // here, "RSA PRIVATE KEY" for the private one.
    const std::string publicPem = RSA::ExportPublicKey(pair, true);
    EXPECT_EQ(publicPem, RSA::ToPem(PublicKeyText("root2"), "PUBLIC KEY"));
    EXPECT_EQ(RSA::ExportPrivateKey(pair, true), RSA::ToPem(pair.GetText(), "RSA PRIVATE KEY"));
    const RSA::PublicKey key = RSA::ParsePublicKey(PublicKeyText("root2"));
    EXPECT_EQ(RSA::ExportPublicKey(key, true), publicPem);
}

TEST(Rsa, SignatureVerifiesOnlyForTheSameMessageAndKey) {
    const RSA::KeyPair pair = FixtureKeyPair("root1");
    const RSA::PublicKey key = RSA::ParsePublicKey(PublicKeyText("root1"));
    const std::string message = ":revocation:inter2:7:end:";
    const std::string signature = RSA::Sign(pair, message);
    // A signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(unbase64(signature).size(), 256u);
    EXPECT_TRUE(RSA::Verify(key, message, signature));
    // PSS is randomised: a second signature differs and verifies too.
    const std::string second = RSA::Sign(pair, message);
    EXPECT_NE(second, signature);
    EXPECT_TRUE(RSA::Verify(key, message, second));

    // The changes touch the first and last character, add a trailing blank, drop the first
    // character and empty the message, so no trimming or partial comparison can pass unnoticed.
    for (const std::string& changed :
         {std::string(";revocation:inter2:7:end:"), std::string(":revocation:inter2:7:end;"), message + " ",
          message.substr(1), std::string()}) {
        EXPECT_FALSE(RSA::Verify(key, changed, signature)) << changed;
    }
    const std::string raw = unbase64(signature);
    std::string flipped = raw;
    // Flips a single bit and keeps the length. The list below adds signatures of 255 and 512
    // bytes, an empty one and plain words; each must give false and not an exception.
    flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
    for (const std::string& bad : {base64(flipped), base64(raw.substr(1)), base64(raw + raw), std::string(),
                                   std::string("not a signature")}) {
        EXPECT_FALSE(RSA::Verify(key, message, bad)) << bad;
    }
    EXPECT_FALSE(RSA::Verify(RSA::ParsePublicKey(PublicKeyText("root2")), message, signature));
    // An empty key verifies nothing and reports false like a wrong key.
    EXPECT_FALSE(RSA::Verify(RSA::PublicKey(), message, signature));
}

TEST(Rsa, VerifiesASignatureMadeByThePythonTool) {
    // The first line of the fixture is the signed message and the second its Base64 signature.
    const std::string fixture = FenloTest::ReadFile(FenloTest::KeyUpdateData("python-signature.txt"));
    const size_t end = fixture.find('\n');
    const std::string message = fixture.substr(0, end);
    const std::string signature = FenloTest::FirstLine(fixture.substr(end + 1));
    const RSA::PublicKey key = RSA::ParsePublicKey(PublicKeyText("root1"));
    EXPECT_TRUE(RSA::Verify(key, message, signature));
    EXPECT_FALSE(RSA::Verify(key, message + "x", signature));
}

namespace {

// Runs the Python signing tool's verify command; its exit code, or -1 when it could not run.
int pythonVerify(const std::string& publicKey, const std::string& message, const std::string& signature) {
    namespace bp = boost::process;
    const std::string python = "/usr/bin/python3";
    if (!boost::filesystem::exists(python)) {
        return -1;
    }
    std::error_code ec;
    // The start directory lets Python find the keyupdate module by name. Arguments go over as a
    // list without a shell, so colons and blanks in the message need no quoting. Passing ec makes
    // a failed start an error code instead of an exception.
    bp::child child(python, bp::args({"-m", "keyupdate", "verify", publicKey, message, signature}),
                    bp::start_dir = FenloTest::ToolsDir(), bp::std_in.close(), bp::std_out > bp::null, ec);
    if (ec) {
        return -1;
    }
    // The exit code is valid only once the child has been waited for.
    child.wait(ec);
    return ec ? -1 : child.exit_code();
}

}  // namespace

TEST(Rsa, SignatureMadeHereVerifiesWithThePythonTool) {
    const RSA::KeyPair pair = FixtureKeyPair("root3");
    const std::string message = ":blacklist:abcdef:12:end:";
    const std::string signature = RSA::Sign(pair, message);
    // The first call doubles as the test for a usable interpreter, so the later calls compare
    // their exit codes directly.
    const int good = pythonVerify(PublicKeyText("root3"), message, signature);
    if (good == -1) {
        GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    EXPECT_EQ(good, 0);
    // The tool exits with 1 for a message that does not match, which stays distinct from the -1 of
    // a failed start.
    EXPECT_EQ(pythonVerify(PublicKeyText("root3"), message + "x", signature), 1);
    // A generated key (exponent 17) and its exported text work there as well.
    RSA::KeyPair generated;
    RSA::Generate(generated, 1024);
    EXPECT_EQ(pythonVerify(RSA::ExportPublicKey(generated), message, RSA::Sign(generated, message)), 0);
}
