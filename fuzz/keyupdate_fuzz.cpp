// Any document, against the test trust store: the parser must refuse or apply, never crash, and
// change nothing unless the input carries a signature that the holders of the test keys made.
// Without those private keys no new valid signature can appear, so every change of the store must
// come with one of the signatures in the committed test documents, copied byte for byte.
#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "rsa.h"
#include "sentrelkeyupdateparser.h"

namespace {

std::string PublicKeyText(const std::string& name) {
    std::ifstream in(std::string(FENLO_KEYS_DIR) + "/" + name + ".pub");
    std::string line;
    std::getline(in, line);
    return line;
}

// The signature values of every committed test document.
std::vector<std::string> KnownSignatures() {
    std::vector<std::string> signatures;
    for (const auto& entry : boost::filesystem::directory_iterator(FENLO_KEYUPDATE_DATA_DIR)) {
        if (entry.path().extension() != ".txt") {
            continue;
        }
        std::ifstream in(entry.path().string());
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 11, "signature: ") != 0) {
                continue;
            }
            std::string value = line.substr(11);
            const auto comma = value.find(',');
            if (comma != std::string::npos) {
                value = value.substr(comma + 1);
            }
            if (value.size() >= 64) {
                signatures.push_back(value);
            }
        }
    }
    return signatures;
}

bool CarriesAKnownSignature(const std::string& input) {
    static const std::vector<std::string> known = KnownSignatures();
    for (const std::string& signature : known) {
        if (input.find(signature) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string roots[] = {PublicKeyText("root1"), PublicKeyText("root2"),
                                        PublicKeyText("root3"), PublicKeyText("root4"),
                                        PublicKeyText("root5")};
    const std::string input(reinterpret_cast<const char*>(data), size);
    Fenlo::SentrelKeyUpdateParser parser(input);
    parser.SetIndex(3);
    for (int i = 0; i < 5; ++i) {
        parser.AddRootKey("root" + std::to_string(i + 1), roots[i]);
    }
    parser.AddRevokedIntermediate("revoked");
    parser.AddBlacklistEntry("inter1", "00ff");
    try {
        parser.Parse();
    } catch (const Fenlo::SentrelKeyUpdateParser::InvalidKeyUpdateException&) {
    }
    const std::map<std::string, std::string> rootKeys = parser.GetRootKeys();
    bool unchanged = parser.GetIndex() == 3 && rootKeys.size() == 5 && parser.GetPinnedPublicKey().empty();
    for (int i = 0; unchanged && i < 5; ++i) {
        const auto found = rootKeys.find("root" + std::to_string(i + 1));
        unchanged = found != rootKeys.end() && found->second == roots[i];
    }
    if (!unchanged && !CarriesAKnownSignature(input)) {
        __builtin_trap();
    }
    return 0;
}
