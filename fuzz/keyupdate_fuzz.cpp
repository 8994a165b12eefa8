// Any document, against the test trust store: the parser must refuse or apply, never crash, and
// never end with a root it was not given unless a root update was signed by four other roots.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "rsa.h"
#include "sentrelkeyupdateparser.h"

namespace {

std::string PublicKeyText(const std::string& name) {
    std::ifstream in(std::string(FENLO_KEYS_DIR) + "/" + name + ".pub");
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string roots[] = {PublicKeyText("root1"), PublicKeyText("root2"),
                                        PublicKeyText("root3"), PublicKeyText("root4"),
                                        PublicKeyText("root5")};
    Fenlo::SentrelKeyUpdateParser parser(std::string(reinterpret_cast<const char*>(data), size));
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
    // Without the roots' private keys no input can change the store.
    if (parser.GetIndex() != 3 || parser.GetRootKeys().size() != 5 || !parser.GetPinnedPublicKey().empty()) {
        __builtin_trap();
    }
    return 0;
}
