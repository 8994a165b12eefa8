// One call into each cross-built library, with a result that only a working library gives.
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <curl/curl.h>
#include <json/json.h>
#include <modbus/modbus.h>
#include <mosquittopp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <boost/asio.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <boost/thread.hpp>
#include <boost/version.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts failed checks for the summary and the exit status. Each check function calls expect
// exactly once, and the total in main relies on that.
int failures = 0;

void expect(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) {
        ++failures;
    }
}

// SHA-256 of the text "abc", shared by the OpenSSL and Crypto++ checks. It is in upper case
// because both produce upper-case digits and the comparison is exact.
const std::string abcSha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

void checkZlib() {
    const std::string text = "fenlo fenlo fenlo fenlo fenlo fenlo";
    // This is the largest size the packed text can need, so compress cannot run out of room. The
    // variable goes in as the capacity and comes back as the real size, which uncompress needs.
    uLongf packedSize = compressBound(text.size());
    std::vector<Bytef> packed(packedSize);
    int rc = compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), text.size());
    std::string back(text.size(), '\0');
    uLongf backSize = back.size();
    // Unpacking only makes sense after a successful compress; otherwise its error code stays in rc
    // and fails the check.
    if (rc == Z_OK) {
        rc = uncompress(reinterpret_cast<Bytef*>(&back[0]), &backSize, packed.data(), packedSize);
    }
    expect(rc == Z_OK && back == text, std::string("zlib ") + zlibVersion());
}

void checkOpenSsl() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest("abc", 3, md, &mdLen, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < mdLen; ++i) {
        // Two hex digits and the terminating null.
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", md[i]);
        hex += byte;
    }
    // The digest uses only the crypto library, so a context is created to bring in the TLS library
    // as well.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    expect(hex == abcSha256 && ctx != nullptr, OpenSSL_version(OPENSSL_VERSION));
    // A null context is allowed here, so a failed creation needs no branch.
    SSL_CTX_free(ctx);
}

void checkCryptopp() {
    std::string hex;
    CryptoPP::SHA256 sha;
    // Passing true pumps the whole text and signals its end inside the constructor, so hex is
    // complete once the line is done. Each filter owns the one attached to it, which is why the
    // news have no delete. The hash object is only referenced and has to outlive the chain.
    CryptoPP::StringSource source(
        "abc", true, new CryptoPP::HashFilter(sha, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex))));
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::byte a[16] = {}, b[16] = {};
    // Two blocks of 16 random bytes are practically never equal, so a match means that the
    // generator does not work.
    rng.GenerateBlock(a, sizeof a);
    rng.GenerateBlock(b, sizeof b);
    expect(hex == abcSha256 && std::memcmp(a, b, sizeof a) != 0, "Crypto++ SHA-256 and random pool");
}

void checkCurl() {
    curl_global_init(CURL_GLOBAL_ALL);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    CURL* easy = curl_easy_init();
    // The pointer is null in a build without TLS, and a std::string must not be built from null.
    const std::string ssl = info->ssl_version ? info->ssl_version : "";
    // Creating a handle is not enough: curl must also have been built with OpenSSL as its TLS
    // backend and with zlib support.
    expect(easy != nullptr && ssl.find("OpenSSL") != std::string::npos &&
               (info->features & CURL_VERSION_LIBZ) != 0,
           std::string("curl ") + info->version + " with " + ssl + " and zlib " +
               (info->libz_version ? info->libz_version : "-"));
    curl_easy_cleanup(easy);
    curl_global_cleanup();
}

class Client : public mosqpp::mosquittopp {
public:
    Client() : mosqpp::mosquittopp("windows-deps-check") {}
};

void checkMosquitto() {
    mosqpp::lib_init();
    int major = 0, minor = 0, revision = 0;
    mosqpp::lib_version(&major, &minor, &revision);
    {
        // The inner block destroys the client before lib_cleanup, so its destructor still runs
        // with the library initialised.
        Client client;
        // Both calls return an error when the library was built without the feature, so they test
        // the build options without any broker.
        int threaded = client.threaded_set(true);
        int tls = client.tls_opts_set(1, "tlsv1.2", nullptr);
        expect(threaded == MOSQ_ERR_SUCCESS && tls == MOSQ_ERR_SUCCESS,
               "mosquitto " + std::to_string(major) + "." + std::to_string(minor) + "." +
                   std::to_string(revision) + " (threaded, TLS)");
    }
    mosqpp::lib_cleanup();
}

void checkJsoncpp() {
    Json::Value value;
    value["name"] = "fenlo";
    value["count"] = 3;
    Json::StreamWriterBuilder writer;
    // An empty indentation writes the document on one line, which keeps the result line printed
    // below in one piece.
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, value);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    bool ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
    expect(ok && parsed["name"].asString() == "fenlo" && parsed["count"].asInt() == 3, "JsonCpp " + text);
}

void checkModbus() {
    // This only creates a context. No connection is opened, so nothing has to listen on the port.
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 1502);
    int slave = ctx ? modbus_set_slave(ctx, 7) : -1;
    // The null test comes first so that modbus_get_slave is not called without a context.
    expect(ctx != nullptr && slave == 0 && modbus_get_slave(ctx) == 7,
           std::string("libmodbus ") + LIBMODBUS_VERSION_STRING);
    if (ctx) {
        modbus_free(ctx);
    }
}

void checkBoost() {
    namespace po = boost::program_options;
    po::options_description options;
    options.add_options()("port", po::value<int>()->default_value(9240), "port");
    // The first entry stands for the program name and is skipped by the parser. 1234 differs from
    // the default 9240, so the check shows that the argument was really read.
    const char* args[] = {"check", "--port=1234"};
    po::variables_map vm;
    po::store(po::parse_command_line(2, args, options), vm);
    po::notify(vm);

    namespace fs = boost::filesystem;
    // A random name keeps the check clear of existing directories and of other runs at the same
    // time.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path();
    fs::create_directory(dir);
    // The result has to be taken before the directory is removed again.
    const bool made = fs::is_directory(dir);
    fs::remove_all(dir);

    int counted = 0;
    boost::mutex mutex;
    boost::thread thread([&] {
        boost::lock_guard<boost::mutex> lock(mutex);
        ++counted;
    });
    // After the join the thread has ended, so counted can be read below without the lock.
    thread.join();

    const auto when = boost::posix_time::time_from_string("2026-12-15 20:00:00");
    const std::string iso = boost::posix_time::to_iso_string(when);

    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. A non-zero port afterwards shows that the socket
    // was really bound.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});

    expect(vm["port"].as<int>() == 1234 && made && counted == 1 && iso == "20261215T200000" &&
               acceptor.local_endpoint().port() != 0,
           "Boost " BOOST_LIB_VERSION " (program_options, filesystem, thread, date_time, asio)");
}

}  // namespace

int main() {
    checkZlib();
    checkOpenSsl();
    checkCryptopp();
    checkCurl();
    checkMosquitto();
    checkJsoncpp();
    checkModbus();
    checkBoost();
    // The 8 is the number of checks called above and has to change together with them.
    std::printf("%d passed, %d failed\n", 8 - failures, failures);
    // The exit status is 0 only if no check failed, so a calling script can rely on it without
    // reading the output.
    return failures == 0 ? 0 : 1;
}
