/*
 * Checks a parser that applies signed key update documents to a trust store of root keys, revoked
 * intermediates, blacklisted certificates and a pinned server key. Helper functions build each
 * kind of block as text and sign the matching colon-separated message with fixture keys, so a test
 * can spoil one signature, name or number at a time. A parser is first given its index, roots and
 * earlier entries, then Parse runs over the document, and the getters show what was applied.
 * Refusals are compared by line, detail and full message, and state from blocks before the failure
 * is expected to remain.
 */
#include "sentrelkeyupdateparser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "keyfixtures.h"

using namespace Fenlo;
using FenloTest::FirstLine;
using FenloTest::KeyUpdateData;
using FenloTest::PublicKeyText;
using FenloTest::ReadFile;
using Parser = SentrelKeyUpdateParser;

namespace {

// Documents built here are signed with the committed test keys ("root1" ... "root5", "inter1",
// "inter2", "newroot", "short", "server"). A signer written "!name" signs the wrong text; one
// written "name=key" signs under a name that is not the key's own.
const RSA::KeyPair& key(const std::string& name) {
    // Fixture pairs are kept for the whole test run, so each is loaded once however many blocks it
    // signs. References into a std::map stay valid when more keys are added, which makes returning
    // one sound.
    static std::map<std::string, RSA::KeyPair> keys;
    auto found = keys.find(name);
    if (found == keys.end()) {
        found = keys.emplace(name, FenloTest::FixtureKeyPair(name)).first;
    }
    return found->second;
}

// Separates the name written in the document from the key that really signs, so that an unknown
// name can still carry a well-formed signature.
struct Signer {
    std::string name;
    std::string keyName;
    bool tampered = false;
};

// Reads the short notation: "!root2" gives name and key "root2" with tampered set, and
// "root7=inter2" gives the name "root7" with the key "inter2". Without an equals sign, substr
// takes the whole text because npos means up to the end.
Signer signerOf(std::string written) {
    Signer signer;
    if (!written.empty() && written[0] == '!') {
        signer.tampered = true;
        written = written.substr(1);
    }
    const size_t equals = written.find('=');
    signer.name = written.substr(0, equals);
    signer.keyName = equals == std::string::npos ? written : written.substr(equals + 1);
    return signer;
}

std::string sign(const std::string& written, const std::string& message) {
    const Signer signer = signerOf(written);
    // A tampered signature is genuine but covers a longer message, so it decodes properly and
    // fails in verification alone.
    return RSA::Sign(key(signer.keyName), signer.tampered ? message + "tampered" : message);
}

// Produces one line per signer, with the name before the comma and the Base64 signature after it.
// The order of signers is kept, which is what lets tests predict the line of a refusal.
std::string rootSignatures(const std::vector<std::string>& signers, const std::string& message) {
    std::string lines;
    for (const std::string& written : signers) {
        lines += "signature: " + signerOf(written).name + "," + sign(written, message) + "\n";
    }
    return lines;
}

std::string rootUpdate(const std::string& name, int idx, const std::string& keyText,
                       const std::vector<std::string>& signers) {
    const std::string n = std::to_string(idx);
    return "root-update: " + name + "\nidx: " + n + "\nkey: " + keyText + "\n" +
           rootSignatures(signers, ":root-update:" + name + ":" + n + ":" + keyText + ":end:");
}

std::string revocation(const std::string& name, int idx, const std::vector<std::string>& signers) {
    const std::string n = std::to_string(idx);
    return "revocation: " + name + "\nidx: " + n + "\n" +
           rootSignatures(signers, ":revocation:" + name + ":" + n + ":end:");
}

// Carries no index, so one block can be repeated wherever a blacklist entry or certificate needs
// it. A keyName puts another fixture's key under the given name, for example the short key under
// "inter1".
std::string intermediate(const std::string& name, const std::vector<std::string>& signers,
                         const std::string& keyName = "") {
    const std::string keyText = PublicKeyText(keyName.empty() ? name : keyName);
    return "intermediate: " + name + "\nkey: " + keyText + "\n" +
           rootSignatures(signers, ":intermediate:" + name + ":" + keyText + ":end:");
}

std::string inter(const std::string& name = "inter1") {
    // Three signers are exactly the number the parser asks for.
    return intermediate(name, {"root1", "root2", "root3"});
}

// The signature line holds no signer name: the intermediate block that follows supplies the key.
// Passing a signer different from that block gives a signature that cannot verify.
std::string blacklist(const std::string& id, int idx, const std::string& signer,
                      const std::string& intermediateBlock) {
    const std::string n = std::to_string(idx);
    return "blacklist: " + id + "\nidx: " + n +
           "\nsignature: " + sign(signer, ":blacklist:" + id + ":" + n + ":end:") + "\n" + intermediateBlock;
}

std::string serverPem() {
    return ReadFile(KeyUpdateData("keys/server.crt"));
}

// Joins the Base64 lines of a PEM block, leaving out the lines that start with a dash and the line
// breaks. Certificate signatures cover this joined text, so how the body is wrapped does not
// matter to them. A last line without a line break is included.
std::string pemBody(const std::string& pem) {
    std::string body;
    size_t pos = 0;
    while (pos < pem.size()) {
        const size_t end = pem.find('\n', pos);
        const std::string line = pem.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!line.empty() && line[0] != '-') {
            body += line;
        }
        pos = end == std::string::npos ? pem.size() : end + 1;
    }
    return body;
}

// The PEM text must end with a line break, or the signature line would be glued to its end marker.
// The key line is chosen separately from the PEM, and the signature covers both together with the
// ID.
std::string certificate(const std::string& id, const std::string& signer,
                        const std::string& intermediateBlock, const std::string& pem = serverPem(),
                        const std::string& keyName = "server") {
    const std::string keyText = PublicKeyText(keyName);
    return "certificate: " + id + "\nkey: " + keyText + "\n" + pem +
           "signature: " + sign(signer, ":certificate:" + id + ":" + keyText + ":" + pemBody(pem) + ":end:") +
           "\n" + intermediateBlock;
}

// The five roots are enough for a root update, which needs four signers other than the replaced
// root. An index of 0 makes 1 the first number a block may carry.
Parser trustStore(const std::string& document, uint16_t index = 0) {
    Parser parser(document);
    parser.SetIndex(index);
    for (const char* root : {"root1", "root2", "root3", "root4", "root5"}) {
        parser.AddRootKey(root, PublicKeyText(root));
    }
    return parser;
}

struct Failure {
    size_t line = 0;
    std::string detail;
    std::string message;
};

// Parses and returns what the refusal said; records a test failure when the document passes.
template <typename Exception = Parser::InvalidKeyUpdateException>
Failure refusal(Parser& parser) {
    // Exceptions of another type than the one asked for pass through and fail the test, so a test
    // can insist on a specific refusal. An accepted document records a failure and returns empty
    // fields.
    try {
        parser.Parse();
    } catch (const Exception& e) {
        return Failure{e.GetLineNumber(), e.GetDetail(), e.what()};
    }
    ADD_FAILURE() << "document accepted";
    return Failure();
}

// Lines count from 1. The number must lie within the document, because each step relies on finding
// another line break; the position just after the last break counts as an empty line.
std::string lineOf(const std::string& document, size_t number) {
    size_t pos = 0;
    for (size_t i = 1; i < number; ++i) {
        pos = document.find('\n', pos) + 1;
    }
    return document.substr(pos, document.find('\n', pos) - pos);
}

}  // namespace

TEST(SentrelKeyUpdateParser, AppliesEveryBlockOfADocumentSignedByThePythonTool) {
    Parser parser = trustStore(ReadFile(KeyUpdateData("full-chain.txt")));
    parser.Parse();

    // Root update, revocation and blacklist entry each advance the index by one from 0, and the
    // certificate adds nothing.
    EXPECT_EQ(parser.GetIndex(), 3);
    std::map<std::string, std::string> roots = parser.GetRootKeys();
    EXPECT_EQ(roots["root1"], PublicKeyText("newroot"));
    EXPECT_EQ(roots["root2"], PublicKeyText("root2"));
    EXPECT_EQ(roots.size(), 5u);
    EXPECT_EQ(parser.GetRevokedIntermediates(), std::vector<std::string>{"inter2"});
    const std::map<std::string, std::vector<std::string>> expectedBlacklist = {
        {"inter1", {"00ff00ff00ff00ff"}}};
    EXPECT_EQ(parser.GetBlacklist(), expectedBlacklist);
    EXPECT_EQ(parser.GetPinnedPublicKey(), PublicKeyText("server"));
    std::string pem = serverPem();
    // The parser returns the PEM block without its final line break, so the file's last character
    // is dropped before comparing.
    pem.pop_back();
    EXPECT_EQ(parser.GetCertificate(), pem);
}

TEST(SentrelKeyUpdateParser, ADocumentOfCommentsAndEmptyLinesChangesNothing) {
    Parser parser = trustStore("# nothing new\n\n// really nothing\n\n", 17);
    // State given before parsing must survive a document that holds no blocks. Both comment
    // styles, "#" and "//", are skipped.
    parser.AddRevokedIntermediate("old");
    parser.AddBlacklistEntry("inter1", "abc");
    parser.Parse();
    EXPECT_EQ(parser.GetIndex(), 17);
    EXPECT_EQ(parser.GetRootKeys().at("root1"), PublicKeyText("root1"));
    EXPECT_EQ(parser.GetRevokedIntermediates(), std::vector<std::string>{"old"});
    EXPECT_EQ(parser.GetBlacklist().at("inter1"), std::vector<std::string>{"abc"});
    EXPECT_EQ(parser.GetPinnedPublicKey(), "");
    EXPECT_EQ(parser.GetCertificate(), "");

    Parser empty = trustStore("");
    empty.Parse();
    EXPECT_EQ(empty.GetIndex(), 0);
}

TEST(SentrelKeyUpdateParser, RootUpdateNeedsFourOtherRoots) {
    const std::string newKey = PublicKeyText("newroot");
    // All four remaining roots have to sign, since the root being replaced may not. The index goes
    // from 7 to 8.
    Parser enough = trustStore(rootUpdate("root1", 8, newKey, {"root2", "root3", "root4", "root5"}), 7);
    enough.Parse();
    EXPECT_EQ(enough.GetIndex(), 8);
    EXPECT_EQ(enough.GetRootKeys().at("root1"), newKey);

    const std::string document = rootUpdate("root1", 8, newKey, {"root2", "root3", "root4"});
    Parser tooFew = trustStore(document, 7);
    const Failure failure = refusal(tooFew);
    EXPECT_EQ(failure.detail, "Invalid root update (not enough signatures)");
    EXPECT_EQ(failure.line, 6u);
    // The index and the key change together at the end of a block, so a refused block leaves both
    // as they were.
    EXPECT_EQ(tooFew.GetIndex(), 7);
    EXPECT_EQ(tooFew.GetRootKeys().at("root1"), PublicKeyText("root1"));
}

TEST(SentrelKeyUpdateParser, IntermediateSkipsAnInvalidSignatureButNeedsThreeValidOnes) {
    // One of four signatures is spoiled and three valid ones remain, which is just enough. Root
    // updates and revocations are stricter and refuse the document at the first signature that
    // fails to verify.
    Parser accepted = trustStore(intermediate("inter1", {"root1", "!root2", "root3", "root4"}));
    EXPECT_NO_THROW(accepted.Parse());
    EXPECT_EQ(accepted.GetIndex(), 0);

    Parser refused = trustStore(intermediate("inter1", {"root1", "!root2", "root3"}));
    const Failure failure = refusal(refused);
    EXPECT_EQ(failure.detail, "Invalid intermediate key (not enough signatures)");
    EXPECT_EQ(failure.line, 5u);

    // A root whose first signature did not count may sign again.
    Parser retried = trustStore(intermediate("inter1", {"!root1", "root1", "root2", "root3"}));
    EXPECT_NO_THROW(retried.Parse());
}

TEST(SentrelKeyUpdateParser, RevocationDropsTheBlacklistOfTheIntermediateAndRefusesItLater) {
    // Two root signatures suffice for a revocation. The certificate after it leans on the
    // intermediate that was just revoked, so the effect must already hold within the same
    // document.
    const std::string document =
        revocation("inter1", 1, {"root4", "root5"}) + certificate("abcdef", "inter1", inter());
    Parser parser = trustStore(document);
    // Entries for two intermediates show that the revocation removes just the list of the one it
    // names.
    parser.AddBlacklistEntry("inter1", "0123");
    parser.AddBlacklistEntry("inter2", "4567");
    const Failure failure = refusal<Parser::RevokedIntermediateKeyException>(parser);
    EXPECT_EQ(failure.detail, "This intermediate key has been revoked");
    // The refusal points at the intermediate block and not at the certificate, because that is
    // where the revoked name appears.
    EXPECT_EQ(lineOf(document, failure.line), "intermediate: inter1");
    // The revocation stays applied although the document failed after it.
    EXPECT_EQ(parser.GetIndex(), 1);
    EXPECT_EQ(parser.GetRevokedIntermediates(), std::vector<std::string>{"inter1"});
    EXPECT_EQ(parser.GetBlacklist().count("inter1"), 0u);
    EXPECT_EQ(parser.GetBlacklist().at("inter2"), std::vector<std::string>{"4567"});
    EXPECT_EQ(parser.GetPinnedPublicKey(), "");

    Parser oneSigner = trustStore(revocation("inter1", 1, {"root4"}));
    EXPECT_EQ(refusal(oneSigner).detail, "Invalid revocation (not enough signatures)");
    EXPECT_TRUE(oneSigner.GetRevokedIntermediates().empty());
}

TEST(SentrelKeyUpdateParser, BlacklistedCertificateIsRefused) {
    // The entry is added and enforced in one document. The refusal names the certificate line
    // although the intermediate, which decides the list to search, comes later in the text.
    const std::string document =
        blacklist("C0FFEE", 5, "inter1", inter()) + "\n" + certificate("C0FFEE", "inter1", inter());
    Parser parser = trustStore(document, 4);
    const Failure failure = refusal<Parser::BlacklistedCertificateException>(parser);
    EXPECT_EQ(failure.detail, "This certificate has been blacklisted by its intermediate");
    EXPECT_EQ(lineOf(document, failure.line), "certificate: C0FFEE");
    EXPECT_EQ(parser.GetIndex(), 5);
    EXPECT_EQ(parser.GetBlacklist().at("inter1"), std::vector<std::string>{"C0FFEE"});
    EXPECT_EQ(parser.GetPinnedPublicKey(), "");

    // The same certificate from another intermediate is not affected.
    Parser viaInter2 = trustStore(certificate("C0FFEE", "inter2", inter("inter2")));
    viaInter2.AddBlacklistEntry("inter1", "C0FFEE");
    viaInter2.Parse();
    EXPECT_EQ(viaInter2.GetPinnedPublicKey(), PublicKeyText("server"));
}

TEST(SentrelKeyUpdateParser, LastCertificateWinsAndCarriesNoIndex) {
    // Both blocks carry the same PEM and differ in their key line, so the result shows that the
    // pinned key is taken from that line.
    const std::string document = certificate("01", "inter1", inter()) +
                                 certificate("02", "inter2", inter("inter2"), serverPem(), "root5");
    Parser parser = trustStore(document, 9);
    parser.Parse();
    EXPECT_EQ(parser.GetIndex(), 9);
    EXPECT_EQ(parser.GetPinnedPublicKey(), PublicKeyText("root5"));
}

TEST(SentrelKeyUpdateParser, IndexMustBeTheNextNumber) {
    // The index is what the parser holds before the document, and idx is the text sent in the
    // block.
    struct Case {
        uint16_t index;
        std::string idx;
        std::string detail;  // empty: accepted
    };
    // The number must be exactly one above the current index and is compared before any narrowing
    // to 16 bits: 65578 is 65536 + 42 and would otherwise pass for 42. At 65535 the expected
    // number is 65536, which does not fit, so neither 0 nor 65536 is accepted and no further
    // numbered block can follow.
    const std::vector<Case> cases = {
        {41, "42", ""},
        {0, "1", ""},
        {65534, "65535", ""},
        {41, "41", "Unexpected index (got 41, expected 42)"},
        {41, "43", "Unexpected index (got 43, expected 42)"},
        {41, "4x", "Unexpected index (not a valid integer)"},
        {41, "+42", "Unexpected index (not a valid integer)"},
        {41, "-42", "Unexpected index (not a valid integer)"},
        {41, "65578", "Unexpected index (got 65578, expected 42)"},
        {65535, "0", "Unexpected index (got 0, expected 65536)"},
        {65535, "65536", "Unexpected index (got 65536, expected 65536)"},
    };
    for (const Case& c : cases) {
        // The signature covers the index as sent, so only the index check can refuse.
        const std::string n = c.idx;
        const std::string document = "revocation: inter2\nidx: " + n + "\n" +
                                     rootSignatures({"root1", "root2"}, ":revocation:inter2:" + n + ":end:");
        Parser parser = trustStore(document, c.index);
        if (c.detail.empty()) {
            EXPECT_NO_THROW(parser.Parse()) << n;
            EXPECT_EQ(std::to_string(parser.GetIndex()), n);
        } else {
            const Failure failure = refusal(parser);
            EXPECT_EQ(failure.detail, c.detail) << n;
            EXPECT_EQ(failure.line, 2u) << n;
            EXPECT_EQ(parser.GetIndex(), c.index) << n;
        }
    }
}

TEST(SentrelKeyUpdateParser, NumberedBlocksAdvanceTheIndexOneByOne) {
    // Intermediate blocks stand between the numbered ones and at the end without taking a number,
    // so the three numbered blocks end at 3. Entries of one blacklist keep the order of the
    // document.
    const std::string document = blacklist("aa", 1, "inter1", inter()) +
                                 revocation("inter2", 2, {"root1", "root2"}) +
                                 blacklist("bb", 3, "inter1", inter()) + inter();
    Parser parser = trustStore(document);
    parser.Parse();
    EXPECT_EQ(parser.GetIndex(), 3);
    EXPECT_EQ(parser.GetBlacklist().at("inter1"), (std::vector<std::string>{"aa", "bb"}));
}

TEST(SentrelKeyUpdateParser, RefusesEachBrokenRuleWithItsLineAndDetail) {
    const std::string newKey = PublicKeyText("newroot");
    std::string badRootUpdate = rootUpdate("root1", 1, newKey, {"root2", "root3", "!root4", "root5"});
    std::string truncatedPem = serverPem();
    // Cuts the block just before its end marker, so the parser runs out of lines while reading the
    // body.
    truncatedPem = truncatedPem.substr(0, truncatedPem.find("-----END"));
    const std::string pem = serverPem();
    const size_t pemLines = static_cast<size_t>(std::count(pem.begin(), pem.end(), '\n'));
    std::string wrongEnd = serverPem();
    // The 15 characters are the length of "END CERTIFICATE"; the dashes around it stay, so only
    // the label is wrong.
    wrongEnd.replace(wrongEnd.find("END CERTIFICATE"), 15, "END PUBLIC KEY");

    // The expected line and detail identify the rule that refused, so a case cannot pass because
    // some other rule happened to fire first.
    struct Case {
        const char* what;
        std::string document;
        size_t line;
        std::string detail;
    };
    // Rules show up in the order the parser reads. A colon missing after a keyword gives three
    // messages: "idx 1" has no header, "something else" with no colon in the rest is an unexpected
    // line, and "something" with a colon further down counts as a wrong header. A replacement root
    // key must be longer than the root4 key, although that key is accepted as a configured root.
    // An intermediate signed by "!root1", "root1", "root1" fails on the third, as the spoiled one
    // does not count.
    const std::vector<Case> cases = {
        {"garbage between blocks", inter() + "hello there\n" + inter(), 6, "Unexpected line"},
        {"keyword without colon", "intermediate inter1\n", 1, "Unexpected line"},
        {"unknown root replaced", rootUpdate("root9", 1, newKey, {}), 1,
         "root9 is not a valid root key name"},
        {"root signs its own replacement", rootUpdate("root1", 1, newKey, {"root2", "root1"}), 5,
         "Invalid signature (a root key cannot sign itself)"},
        {"unknown signer", rootUpdate("root1", 1, newKey, {"root2", "root7=inter2"}), 5,
         "Invalid signature (root7 is not a valid root key name)"},
        {"double signature", rootUpdate("root1", 1, newKey, {"root2", "root3", "root2"}), 6,
         "Invalid signature (double signature from this root key)"},
        {"tampered root signature", badRootUpdate, 6, "Invalid signature (validation failed)"},
        {"signature without a signer", "root-update: root1\nidx: 1\nkey: " + newKey + "\nsignature: abc\n", 4,
         "Invalid signature (missing parts)"},
        {"short replacement key", rootUpdate("root1", 1, PublicKeyText("root4"), {"root2"}), 3,
         "Invalid key (The given string could not be parsed as an RSA key: Too Short)"},
        {"key that does not decode", "root-update: root1\nidx: 1\nkey: AAAA\n", 3,
         "Invalid key (The given string could not be parsed as an RSA key: Decode error)"},
        {"missing index line", "root-update: root1\nkey: " + newKey + "\n", 2,
         "Unexpected header (got key, expected idx)"},
        {"index line without colon", "revocation: inter1\nidx 1\n", 2,
         "Trying to retrieve a value, but no header found"},
        {"index without a value", "revocation: inter1\n# comment\n\nidx:  \t\n", 4, "Line without a value"},
        {"no colon in the rest", "revocation: inter1\nsomething else\n", 2,
         "Unexpected line (expected idx:)"},
        {"word glued to the keyword", "revocation: inter1\nidx2: 1\n", 2,
         "Unexpected header (got idx2, expected idx)"},
        {"colon only on a later line", "revocation: inter1\nsomething\nkey: x\n", 2,
         "Unexpected header (got something, expected idx)"},
        {"end of document inside a block", "revocation: inter1\n", 2, "Unexpected line (expected idx:)"},
        {"name too long", "revocation: " + std::string(65, 'a') + "\n", 1, "Invalid name (too long)"},
        {"name with a slash", "intermediate: inter/1\n", 1, "Invalid name (contains invalid chars)"},
        {"ID too long", "blacklist: " + std::string(129, 'f') + "\n", 1, "Invalid ID (too long)"},
        {"ID not hexadecimal", "certificate: 12g4\n", 1, "Invalid ID (contains invalid chars)"},
        {"revocation from an unknown root", revocation("inter1", 1, {"root2", "rootX=inter2"}), 4,
         "Invalid signature (rootX is not a valid root key name)"},
        {"revocation double signature", revocation("inter1", 1, {"root2", "root2"}), 4,
         "Invalid signature (double signature from this root key)"},
        {"tampered revocation signature", revocation("inter1", 1, {"root2", "!root3"}), 4,
         "Invalid signature (validation failed)"},
        {"short intermediate key", intermediate("inter1", {"root1"}, "short"), 2,
         "Invalid key (The given string could not be parsed as an RSA key: Too Short)"},
        {"intermediate from an unknown root", intermediate("inter1", {"root1", "nobody=inter2"}), 4,
         "Invalid signature (nobody is not a valid root key name)"},
        {"intermediate double signature", intermediate("inter1", {"!root1", "root1", "root1"}), 5,
         "Invalid signature (double signature from this root key)"},
        {"tampered blacklist signature", blacklist("abc", 1, "inter2", inter()), 3,
         "Invalid signature (validation failed)"},
        {"blacklist with two signatures", "blacklist: abc\nidx: 1\nsignature: AAAA\nsignature: AAAA\n", 4,
         "Unexpected header (got signature, expected intermediate)"},
        {"certificate without PEM block",
         "certificate: ab\nkey: " + PublicKeyText("server") + "\nsignature: x\n", 3,
         "Error parsing certificate: Expected ----BEGIN CERTIFICATE----"},
        {"PEM begin line without closing dashes",
         "certificate: ab\nkey: " + PublicKeyText("server") + "\n-----BEGIN CERTIFICATE\n", 3,
         "Error parsing certificate: Unexpected end of file"},
        {"truncated PEM block", "certificate: ab\nkey: " + PublicKeyText("server") + "\n" + truncatedPem,
         1 + pemLines, "Error parsing certificate: Unexpected end of file"},
        {"wrong PEM end label", "certificate: ab\nkey: " + PublicKeyText("server") + "\n" + wrongEnd,
         2 + pemLines, "Error parsing certificate: Expected ----END CERTIFICATE----"},
        {"tampered certificate signature", certificate("ab", "inter2", inter()), 3 + pemLines,
         "Invalid signature (validation failed)"},
        {"certificate with a short key", "certificate: ab\nkey: " + PublicKeyText("short") + "\n", 2,
         "Invalid key (The given string could not be parsed as an RSA key: Too Short)"},
    };
    for (const Case& c : cases) {
        // A new parser for every case keeps one refusal from affecting the next.
        Parser parser = trustStore(c.document);
        const Failure failure = refusal(parser);
        EXPECT_EQ(failure.detail, c.detail) << c.what;
        EXPECT_EQ(failure.line, c.line) << c.what;
        std::string text = lineOf(c.document + "\n", c.line);
        // The message quotes up to 63 characters in full. Longer lines become 61 characters and
        // three dots, 64 in all.
        if (text.size() > 63) {
            text = text.substr(0, 61) + "...";
        }
        EXPECT_EQ(failure.message,
                  "Invalid Key Update on line \"" + text + "\" (" + std::to_string(c.line) + "): " + c.detail)
            << c.what;
        // In each case the faulty block is the first that could change anything, so index, roots
        // and pinned key must still be those of the start.
        EXPECT_EQ(parser.GetIndex(), 0) << c.what;
        EXPECT_EQ(parser.GetRootKeys().at("root1"), PublicKeyText("root1")) << c.what;
        EXPECT_EQ(parser.GetPinnedPublicKey(), "") << c.what;
    }
}

TEST(SentrelKeyUpdateParser, MessageCutsLongLinesTo61CharactersAndDots) {
    const std::string seventy(70, 'x');
    Parser parser = trustStore("# first\n" + seventy + "\n");
    EXPECT_EQ(refusal(parser).message,
              "Invalid Key Update on line \"" + std::string(61, 'x') + "...\" (2): Unexpected line");

    // 63 characters are the longest line quoted whole. The document also ends without a line
    // break, which must not matter.
    Parser exact = trustStore(std::string(63, 'y'));
    EXPECT_EQ(refusal(exact).message,
              "Invalid Key Update on line \"" + std::string(63, 'y') + "\" (1): Unexpected line");

    // An empty detail leaves out the colon after the line number as well.
    EXPECT_STREQ(Parser::InvalidKeyUpdateException("abc", 4, "").what(),
                 "Invalid Key Update on line \"abc\" (4)");
}

TEST(SentrelKeyUpdateParser, EarlierBlocksStayAppliedWhenALaterOneFails) {
    // The blacklist entry carries the correct next number, 2, and three signatures on its
    // intermediate, of which those of root2 and root3 still count. Two are one short, so the block
    // is refused and the index stays at 1.
    const std::string document =
        rootUpdate("root1", 1, PublicKeyText("newroot"), {"root2", "root3", "root4", "root5"}) +
        blacklist("dd", 2, "inter1", intermediate("inter1", {"root1", "root2", "root3"}));
    // root1 changed hands in the first block: its old key no longer counts for inter1.
    Parser parser = trustStore(document);
    const Failure failure = refusal(parser);
    EXPECT_EQ(failure.detail, "Invalid intermediate key (not enough signatures)");
    EXPECT_EQ(parser.GetIndex(), 1);
    EXPECT_EQ(parser.GetRootKeys().at("root1"), PublicKeyText("newroot"));
    EXPECT_TRUE(parser.GetBlacklist().empty());
}

TEST(SentrelKeyUpdateParser, PemBodyLinesStartingLikeCommentsBelongToTheCertificate) {
    // Base64 lines may begin with "//": inside the block no line is taken for a comment.
    std::string pem = serverPem();
    // Start of the second line, which is the first line of the body. The insertion happens before
    // signing, so the signature covers the extra slashes too.
    const size_t second = pem.find('\n') + 1;
    pem.insert(second, "//\n");
    Parser parser = trustStore(certificate("ab", "inter1", inter(), pem));
    parser.Parse();
    EXPECT_NE(parser.GetCertificate().find("\n//\n"), std::string::npos);
}

TEST(SentrelKeyUpdateParser, RootKeysThatDoNotParseAreRefused) {
    Parser parser("");
    // A root key is parsed when it is added, so a bad one is refused before any document is read,
    // and it is not stored.
    EXPECT_THROW(parser.AddRootKey("bad", "AAAA"), RSA::InvalidKeyException);
    // Configured roots have no minimum length here, unlike keys that arrive in a document, where
    // the same short key is refused.
    parser.AddRootKey("small", PublicKeyText("short"));
    EXPECT_EQ(parser.GetRootKeys().size(), 1u);
}

TEST(SentrelKeyUpdateParser, AChangedCharacterNeverChangesWhatADocumentGrants) {
    const std::string original = ReadFile(KeyUpdateData("full-chain.txt"));
    // The untouched document gives the state that every accepted variant must reproduce.
    Parser reference = trustStore(original);
    reference.Parse();

    // The seed is fixed and mt19937 yields the same numbers everywhere, so a failing round can be
    // repeated.
    std::mt19937 random(20241215);
    // Mixes Base64 characters with separators, comment signs, blanks and line breaks, so changes
    // strike the structure of the document as well as its values.
    const std::string alphabet = "AZaz09+/=:-,# \n\r\txyz";
    size_t refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::string document = original;
        const size_t pos = random() % document.size();
        const char c = alphabet[random() % alphabet.size()];
        // Replaces, removes or inserts one character. A replacement may pick the character already
        // there, which leaves the document equal to the original and must be accepted.
        switch (random() % 3) {
            case 0:
                document[pos] = c;
                break;
            case 1:
                document.erase(pos, 1);
                break;
            default:
                document.insert(pos, 1, c);
                break;
        }
        Parser parser = trustStore(document);
        try {
            parser.Parse();
        } catch (const Parser::InvalidKeyUpdateException&) {
            ++refused;
            continue;
        }
        // Accepted: only blanks, comments or line breaks can have changed.
        EXPECT_EQ(parser.GetIndex(), reference.GetIndex()) << document;
        EXPECT_EQ(parser.GetRootKeys(), reference.GetRootKeys()) << document;
        EXPECT_EQ(parser.GetRevokedIntermediates(), reference.GetRevokedIntermediates()) << document;
        EXPECT_EQ(parser.GetBlacklist(), reference.GetBlacklist()) << document;
        EXPECT_EQ(parser.GetPinnedPublicKey(), reference.GetPinnedPublicKey()) << document;
        // Compares the joined body, because a changed line break inside the PEM block does not
        // alter the signed text and may be accepted.
        EXPECT_EQ(pemBody(parser.GetCertificate()), pemBody(reference.GetCertificate())) << document;
    }
    // More than half of the 400 rounds must end in a refusal; otherwise the comparisons above
    // could pass with a parser that ignores most changes.
    EXPECT_GT(refused, 200u);
}
