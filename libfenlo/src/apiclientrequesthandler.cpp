/*
 * Builds, signs, sends and checks one HTTP exchange per SendRequest call. SendRequest settles the
 * credentials, serialises the body, makes the header lines, configures the libcurl handle and
 * blocks in curl_easy_perform. Meanwhile the callbacks fill the response through a Transfer on
 * SendRequest's stack and can abort the exchange. Afterwards it passes on the server's clock,
 * parses JSON by content type and lets CheckExpectation accept the result or throw. The handle and
 * the Application credentials outlast a call; per-request options are reset at the start of the
 * next one.
 */
#include "apiclientrequesthandler.h"

#include <curl/curl.h>
#include <json/reader.h>
#include <json/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <type_traits>

#include "application.h"
#include "logger.h"
#include "proxymanager.h"
#include "socketoptions.h"
#include "stringhelpers.h"

// curl_easy_setopt is variadic, so the compiler would not reject a progress callback whose
// parameter types differ from what libcurl passes.
static_assert(std::is_same<curl_off_t, int64_t>::value, "the progress callback takes curl_off_t as int64_t");

namespace Fenlo {

namespace {

// Milliseconds of the steady clock have no fixed relation to calendar time. They are only good for
// differences, such as between the request start and the arrival of the Date header.
uint64_t SteadyNowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The value goes in unescaped, so it must not contain a double quote.
std::string Quoted(const std::string& name, const std::string& value) {
    return name + "=\"" + value + "\"";
}

// Only ASCII letters change and the length stays the same, so the result does not depend on the
// locale and an offset found in it also fits the original text. CurlDebug relies on that.
std::string ToLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Turns a refused option into log lines: first the reason, then the libcurl build in use. It
// neither throws nor returns a result, so setting up the request carries on.
void CurlSetoptFailed(CURLcode code, const char* option) {
    if (code == CURLE_UNKNOWN_OPTION) {
        FENLO_LOG_DEBUG(std::string("Running with a version of cURL that does not yet support ") + option);
    } else if (code == CURLE_NOT_BUILT_IN) {
        FENLO_LOG_DEBUG(std::string("Running with a version of cURL that does not include support for ") +
                        option);
    } else {
        FENLO_LOG_DEBUG(std::string("Could not set option ") + option + ": " + std::to_string(code));
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    FENLO_LOG_DEBUG(std::string("cURL version: ") + info->version);
    FENLO_LOG_DEBUG("cURL version age: " + std::to_string(info->age));
    FENLO_LOG_DEBUG(std::string("cURL version host: ") + info->host);
    std::string protocols;
    // The protocol list is an array of C strings that ends with a null pointer.
    for (const char* const* p = info->protocols; p && *p; ++p) {
        protocols += std::string(*p) + " ";
    }
    FENLO_LOG_DEBUG("cURL version protocols: " + protocols);
}

// T is deduced from the argument and handed unchanged to a variadic function. Numeric options must
// therefore be passed as long (1L or a cast), because libcurl reads a long where an int may be
// narrower.
template <typename T>
void Setopt(CURL* curl, CURLoption option, const char* name, T value) {
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) {
        CurlSetoptFailed(code, name);
    }
}

// Builds both the option constant and its log name from one word: URL gives CURLOPT_URL and "URL".
#define FENLO_SETOPT(curl, option, value) Setopt(curl, CURLOPT_##option, #option, value)

// The platform's connections stay the agent's: no child process inherits them.
int KeepCurlSocketFromChildren(void*, curl_socket_t socket, curlsocktype) {
    // libcurl calls this after creating a socket and before connecting it. A failure is only
    // logged, since the OK result lets the connection go ahead.
    if (!KeepSocketFromChildren(static_cast<std::intptr_t>(socket))) {
        FENLO_LOG_DEBUG("Could not keep socket from child processes: error " + std::to_string(errno));
    }
    return CURL_SOCKOPT_OK;
}

// Data comes with a length and no terminating zero, so the text must be built from both.
int CurlDebug(CURL*, curl_infotype type, char* data, size_t size, void*) {
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT:
            prefix = "IN ";
            break;
        case CURLINFO_HEADER_IN:
            prefix = "<H ";
            break;
        case CURLINFO_HEADER_OUT:
            prefix = ">H ";
            break;
        case CURLINFO_DATA_IN:
            prefix = "<D ";
            break;
        case CURLINFO_DATA_OUT:
            prefix = ">D ";
            break;
        // The remaining kinds, such as raw TLS records, are left out of the trace.
        default:
            return 0;
    }
    std::string text(data, size);
    if (type == CURLINFO_DATA_IN || type == CURLINFO_DATA_OUT) {
        // Bodies carry the agent's shared secret and broker passwords: only their size is traced.
        text = "(" + std::to_string(size) + " bytes)";
    } else if (type == CURLINFO_HEADER_OUT) {
        // Outgoing headers arrive as one block, so the proxy credentials sit among other lines.
        // The search ignores case, and just the rest of that one line is replaced; text from its
        // newline on is kept.
        const size_t at = ToLower(text).find("proxy-authorization:");
        if (at != std::string::npos) {
            const size_t end = text.find('\n', at);
            text = text.substr(0, at) + "Proxy-Authorization: ****" +
                   (end == std::string::npos ? std::string() : text.substr(end));
        }
    }
    LogGarrul("CURL " + std::string(prefix) + Trim(text));
    return 0;
}

}  // namespace

const char* HttpMethodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::GET:
            return "GET";
        case HttpMethod::POST:
            return "POST";
        case HttpMethod::PUT:
            return "PUT";
        case HttpMethod::DELETE:
            return "DELETE";
        case HttpMethod::PATCH:
            return "PATCH";
    }
    // Reached only by a value outside the enum, for example one made by a cast. SendRequest
    // rejects those before it asks for a name.
    return "?";
}

// The context that libcurl hands back to the callbacks. Its pointers refer to SendRequest's local
// response, so it is valid only while that call runs.
struct ApiClientRequestHandler::Transfer {
    ApiClientRequestHandler* handler = nullptr;
    std::chrono::steady_clock::time_point start;
    std::string* body = nullptr;
    std::map<std::string, std::string>* headers = nullptr;
    // Sums the raw bytes of the header lines of this transfer, so many short lines count against
    // the limit just as one long line does.
    size_t headerBytes = 0;
    // Lets SendRequest tell a refusal for size from another failure, as libcurl reports just a
    // write error for it.
    bool tooLarge = false;
};

// Before C++17 a static constexpr member that is bound to a reference, as when timeLimit_ is
// copied from it, needs this definition outside the class.
constexpr std::chrono::seconds ApiClientRequestHandler::kRequestTimeLimit;

ApiClientRequestHandler::ApiClientRequestHandler(ConfigFileSection section, std::string caFile,
                                                 CancelPredicate cancel)
    : curl_(curl_easy_init()),
      section_(std::move(section)),
      caFile_(std::move(caFile)),
      cancel_(std::move(cancel)) {
    // A null handle leaves nothing to release, so throwing here, where the destructor will not
    // run, leaks nothing.
    if (curl_ == nullptr) {
        throw std::runtime_error("curl_easy_init() returned NULL");
    }
}

ApiClientRequestHandler::~ApiClientRequestHandler() {
    // This also closes connections the handle kept open for reuse.
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// The secret itself is not sent, only a hash over nonce, dash and secret. With id p1, nonce n and
// secret s the hashed text is "n-s" and the value starts with p1 nonce="n", followed by the hash.
std::string ApiClientRequestHandler::ApplicationHeaderValue(const std::string& publicId,
                                                            const std::string& sharedSecret,
                                                            const std::string& nonce) {
    return publicId + " " + Quoted("nonce", nonce) + ", " +
           Quoted("hash", Sha256Base64(nonce + "-" + sharedSecret));
}

// The signed text has five lines, each ended by a newline: a dash, nonce, method, URL and body
// hash. An empty body leaves the last line empty instead of hashing nothing, so nonce abc with GET
// gives "-\nabc\nGET\n", the URL, then "\n\n".
std::string ApiClientRequestHandler::StringToSign(const std::string& nonce, HttpMethod method,
                                                  const std::string& url, const std::string& body) {
    const std::string bodyHash = body.empty() ? std::string() : Sha256Base64(body);
    return "-\n" + nonce + "\n" + HttpMethodName(method) + "\n" + url + "\n" + bodyHash + "\n";
}

// The nonce must be the one used in StringToSign, and the "-" sent as ts equals the first line of
// the signed text. Changing one side alone makes the two disagree.
std::string ApiClientRequestHandler::AuthorizationHeaderValue(const std::string& agentPublicId,
                                                              const std::string& nonce,
                                                              const std::string& signature) {
    return "Fenlo " + Quoted("id", agentPublicId) + ", " + Quoted("ts", "-") + ", " + Quoted("nonce", nonce) +
           ", " + Quoted("signature", signature);
}

// Stores lines under lower-case names. emplace keeps the first value, so a repeated header does
// not replace the earlier one. Keys starting with an underscore are made here: _http, _date and
// _time.
void ApiClientRequestHandler::CollectHeaderLine(const std::string& line,
                                                std::map<std::string, std::string>& headers,
                                                uint64_t steadyNowMs) {
    FENLO_LOG_DEBUG("Header response: " + line);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        // "HTTP/1.1 200 OK" is kept under _http. Other lines without a colon, such as the blank
        // line that ends the headers, fall under "?".
        headers.emplace(line.compare(0, 4, "HTTP") == 0 ? "_http" : "?", Trim(line));
        return;
    }
    std::string key = ToLower(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (key == "date") {
        std::istringstream in(value);
        // The classic locale keeps the English day and month names independent of the process
        // locale. The locale takes ownership of the facet, so it must not be deleted here.
        in.imbue(std::locale(std::locale::classic(),
                             new boost::posix_time::time_input_facet("%a, %d %b %Y %H:%M:%S GMT")));
        boost::posix_time::ptime parsed(boost::posix_time::not_a_date_time);
        in >> parsed;
        // A valid date becomes seconds since 1970 under _date, and the steady time of its arrival
        // goes under _time. "Thu, 01 Jan 1970 00:01:00 GMT" gives _date 60. An unreadable date
        // stays as raw text under date without _time, so SendRequest raises no time event for it.
        if (in && !parsed.is_not_a_date_time()) {
            const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
            headers.emplace("_time", std::to_string(steadyNowMs));
            key = "_date";
            value = std::to_string((parsed - epoch).total_seconds());
        } else {
            LogErr("Invalid RFC7321 time string");
        }
    }
    headers.emplace(key, value);
}

// The order decides which error the caller sees. The server's own Error messages come first, then
// the envelope status, links and content type, and the HTTP status last, so a 500 with an
// explanation reports the explanation.
void ApiClientRequestHandler::CheckExpectation(const ApiResponse& response,
                                               const ApiResponseExpectation& expectation) {
    const int status = response.status;
    // A JSON answer has its envelope checked even if the expectation asks for nothing special.
    // Asking for links or a data type makes JSON mandatory.
    if (response.isJson || expectation.minLinks != 0 || !expectation.dataType.empty()) {
        if (!response.isJson) {
            throw ApiRequestException(status, "Unexpected content type (got " + response.contentType +
                                                  ", expected " + "application/json" + ")");
        }
        const Json::Value& envelope = response.json;
        // The member is read only from an object, because jsoncpp does not accept a string key on
        // an array or a plain value. A missing member reads as null.
        const Json::Value type = envelope.isObject() ? envelope["type"] : Json::Value();
        if (type.isString() && type.asString() == "Error") {
            std::vector<std::string> messages;
            const Json::Value& data = envelope["data"];
            if (data.isArray()) {
                for (const Json::Value& element : data) {
                    const Json::Value message = element.isObject() ? element["message"] : Json::Value();
                    if (message.isNull()) {
                        messages.push_back("Server returned Error without a message");
                        continue;
                    }
                    // The element is known to be an object here, since its message was not null.
                    // With a property the text becomes "name: message".
                    const Json::Value property = element["propertyName"];
                    messages.push_back((property.isNull() ? std::string() : property.asString() + ": ") +
                                       message.asString());
                }
            }
            if (messages.empty()) {
                throw ApiRequestException(status,
                                          "Server returned non-success response, but no messages were sent");
            }
            // The first message becomes what() and the rest go to GetMessages(): a, b, c gives "a"
            // and {b, c}.
            const std::string first = messages.front();
            messages.erase(messages.begin());
            throw ApiRequestException(status, first, messages);
        }
        // A "status" that is present but null is not a success either.
        if (envelope.isObject() && envelope.isMember("status") &&
            !(envelope["status"].isString() && envelope["status"].asString() == "success")) {
            // Error was handled above, so this only chooses the wording: type Null carries no
            // error info, while another type contradicts the failed status.
            if (type.isString() && type.asString() == "Null") {
                throw ApiRequestException(
                    status, "Server returned non-success response, but did not include error info");
            }
            throw ApiRequestException(
                status, "Server returned non-success response, but the resulting data was not Error");
        }
    }
    if (expectation.minLinks != 0) {
        const Json::Value links = response.json.isObject() ? response.json["links"] : Json::Value();
        if (!links.isArray()) {
            throw ApiRequestException(status, "Server did not return any links");
        }
        if (static_cast<int>(links.size()) < expectation.minLinks) {
            throw ApiRequestException(status, "Server did not return enough links (got " +
                                                  std::to_string(links.size()) + ", expected at least " +
                                                  std::to_string(expectation.minLinks) + ")");
        }
    }
    // A substring match, so "application/json; charset=utf-8" satisfies "application/json". An
    // empty expectation skips the check.
    if (!expectation.contentType.empty() &&
        response.contentType.find(expectation.contentType) == std::string::npos) {
        throw ApiRequestException(status, "Unexpected content type (got " + response.contentType +
                                              ", expected " + expectation.contentType + ")");
    }
    // An expected status of 0 accepts any code.
    if (expectation.status != 0 && response.status != 0 && expectation.status != response.status) {
        throw ApiRequestException(status, "Unexpected status code (got " + std::to_string(response.status) +
                                              ", expected " + std::to_string(expectation.status) + ")");
    }
}

// libcurl calls this repeatedly during a transfer, about once a second even when no data moves,
// which is what makes cancelling and the time limit work on a silent connection. A non-zero result
// aborts the transfer, and SendRequest then throws HttpRequestException.
int ApiClientRequestHandler::progress_(void* context, int64_t dlTotal, int64_t dlNow, int64_t ulTotal,
                                       int64_t ulNow) {
    auto* transfer = static_cast<Transfer*>(context);
    ApiClientRequestHandler* self = transfer->handler;
    if (self->cancel_ && self->cancel_()) {
        LogInfo("Cancelling API request");
        return 1;
    }
    const auto elapsed = std::chrono::steady_clock::now() - transfer->start;
    // The elapsed time is cut to whole seconds before comparing, so with a limit of 60 a transfer
    // at 60.9 seconds goes on and one at 61 is stopped.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) > self->timeLimit_) {
        LogErr("Cancelling API request (exceeded timeout of " + std::to_string(self->timeLimit_.count()) +
               " seconds)");
        return 1;
    }
    if (IsLogLevelEnabled(9)) {
        std::ostringstream text;
        text << "CURL XF " << std::setw(6) << dlNow << "/" << std::setw(6) << dlTotal << " - " << std::setw(6)
             << ulNow << "/" << std::setw(6) << ulTotal;
        LogChattr(text.str());
    }
    return 0;
}

// A short write makes libcurl abort the transfer: what no real answer approaches is refused
// before it can take the agent's memory.
size_t ApiClientRequestHandler::writeBody_(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer == nullptr || transfer->body == nullptr) {
        return 0;
    }
    const size_t bytes = size * count;
    // Compares with the room left instead of adding, so the sum cannot overflow and the
    // subtraction cannot go below zero. With 4194000 of 4194304 bytes held, a chunk of 304 fits
    // and one of 305 is refused.
    if (bytes > kMaxResponseBytes - std::min(kMaxResponseBytes, transfer->body->size())) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body->append(data, bytes);
    return bytes;
}

size_t ApiClientRequestHandler::writeHeader_(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    transfer->headerBytes += size * count;
    if (transfer->headerBytes > kMaxResponseBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    auto* headers = transfer->headers;
    std::string line(data, size * count);
    // libcurl delivers a header line with its line ending, which is removed before parsing.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    ApiClientRequestHandler::CollectHeaderLine(line, *headers, SteadyNowMs());
    // The full count must be returned, including the stripped line ending, or libcurl takes it for
    // a failed write.
    return size * count;
}

void ApiClientRequestHandler::applyProxy_() {
    CURL* curl = static_cast<CURL*>(curl_);
    // A manager set on this handler wins over the application's. With neither, or with an empty
    // type, no proxy option is set and libcurl falls back to its own defaults, including the proxy
    // environment variables.
    std::shared_ptr<ProxyManager> proxy =
        proxyManager_ ? proxyManager_ : Application::Instance().GetProxyManager();
    if (!proxy) {
        return;
    }
    const std::string type = proxy->type();
    if (!type.empty()) {
        const std::string proxyString = type + "://" + proxy->host() + ":" + proxy->port();
        FENLO_LOG_DEBUG("Using proxy string " + proxyString);
        // libcurl copies string options such as this one, so the local strings may go out of scope
        // before the transfer runs.
        FENLO_SETOPT(curl, PROXY, proxyString.c_str());
    }
    const std::string authType = proxy->authType();
    if (!authType.empty() && authType != "none") {
        FENLO_LOG_DEBUG("Using proxy username " + proxy->username() + " and type " + authType);
        const std::string username = proxy->username();
        const std::string password = proxy->password();
        FENLO_SETOPT(curl, PROXYUSERNAME, username.c_str());
        FENLO_SETOPT(curl, PROXYPASSWORD, password.c_str());
        if (authType == "basic") {
            FENLO_SETOPT(curl, PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        } else if (authType == "ntlm") {
            FENLO_SETOPT(curl, PROXYAUTH, static_cast<long>(CURLAUTH_NTLM));
        } else {
            LogErr("API client could not use proxy of type " + type);
        }
    }
}

void ApiClientRequestHandler::setOptions_(const ApiRequest& request, Transfer& transfer,
                                          ::curl_slist* headers) {
    CURL* curl = static_cast<CURL*>(curl_);
    // Clears the options of the previous request, such as a custom method, a fresh connection or
    // disabled verification, but keeps open connections for reuse. It must come before every other
    // option here, applyProxy_ included.
    curl_easy_reset(curl);
    if (IsLogLevelEnabled(8)) {
        FENLO_SETOPT(curl, VERBOSE, 1L);
        FENLO_SETOPT(curl, DEBUGFUNCTION, &CurlDebug);
    }
    // Progress reporting is off by default. Without this progress_ would not be called, and
    // neither cancelling nor the time limit would work.
    FENLO_SETOPT(curl, NOPROGRESS, 0L);
    FENLO_SETOPT(curl, XFERINFOFUNCTION, &ApiClientRequestHandler::progress_);
    FENLO_SETOPT(curl, XFERINFODATA, static_cast<void*>(&transfer));
    FENLO_SETOPT(curl, HEADER, 0L);
    FENLO_SETOPT(curl, WRITEFUNCTION, &ApiClientRequestHandler::writeBody_);
    FENLO_SETOPT(curl, WRITEDATA, static_cast<void*>(&transfer));
    FENLO_SETOPT(curl, HEADERFUNCTION, &ApiClientRequestHandler::writeHeader_);
    FENLO_SETOPT(curl, HEADERDATA, static_cast<void*>(&transfer));
    // Answers of 400 and above must still deliver their body, because CheckExpectation reads the
    // server's messages from it.
    FENLO_SETOPT(curl, FAILONERROR, 0L);
    FENLO_SETOPT(curl, SOCKOPTFUNCTION, &KeepCurlSocketFromChildren);
    FENLO_SETOPT(curl, URL, request.url.c_str());
    // Called directly because the logged name differs from the option's. URLs with other schemes,
    // such as file, are refused by libcurl.
    Setopt(curl, CURLOPT_PROTOCOLS_STR, "PROTOCOLS", "http,https");
    applyProxy_();
    // Redirects are not followed: the request is signed for its own URL, and a redirect could hand
    // the application header to another host or to plain HTTP.
    FENLO_SETOPT(curl, FOLLOWLOCATION, 0L);
    const std::string userAgent = Application::GetVersionString();
    FENLO_SETOPT(curl, USERAGENT, userAgent.c_str());
    // libcurl keeps the pointer and does not copy the list, so SendRequest may free it only after
    // the transfer.
    FENLO_SETOPT(curl, HTTPHEADER, headers);
    // Keeps these headers, with the application hash and signature, out of the CONNECT request
    // sent to a proxy.
    FENLO_SETOPT(curl, HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    FENLO_SETOPT(curl, IGNORE_CONTENT_LENGTH, 0L);
    if (request.freshConnect) {
        FENLO_SETOPT(curl, FRESH_CONNECT, 1L);
    }
    if (request.insecure) {
        FENLO_SETOPT(curl, SSL_VERIFYHOST, 0L);
        FENLO_SETOPT(curl, SSL_VERIFYPEER, 0L);
    } else {
        // The value 2 demands that the certificate matches the host name. The same file then
        // serves both as the CA bundle and as the source of the pinned public key.
        FENLO_SETOPT(curl, SSL_VERIFYHOST, 2L);
        FENLO_SETOPT(curl, SSL_VERIFYPEER, 1L);
        FENLO_SETOPT(curl, CAINFO, caFile_.c_str());
        FENLO_SETOPT(curl, PINNEDPUBLICKEY, caFile_.c_str());
    }
    switch (request.method) {
        case HttpMethod::GET:
            FENLO_SETOPT(curl, HTTPGET, 1L);
            break;
        case HttpMethod::POST:
            FENLO_SETOPT(curl, POST, 1L);
            break;
        case HttpMethod::PUT:
        case HttpMethod::DELETE:
        case HttpMethod::PATCH:
            // Replaces only the method word. PUT and PATCH get their body from the POST fields
            // below; DELETE sends none.
            FENLO_SETOPT(curl, CUSTOMREQUEST, HttpMethodName(request.method));
            break;
    }
    if (request.method == HttpMethod::POST || request.method == HttpMethod::PATCH ||
        request.method == HttpMethod::PUT) {
        // The body is not copied either: the pointer must stay valid until the transfer ends,
        // which SendRequest's local request ensures. The explicit size keeps bodies with zero
        // bytes whole.
        FENLO_SETOPT(curl, POSTFIELDS, request.body.c_str());
        FENLO_SETOPT(curl, POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
}

ApiResponse ApiClientRequestHandler::SendRequest(const ApiRequest& requestIn,
                                                 const ApiResponseExpectation& expectation) {
    ApiResponse response;
    Transfer transfer;
    transfer.handler = this;
    transfer.start = std::chrono::steady_clock::now();
    transfer.body = &response.body;
    transfer.headers = &response.headers;

    // The process-wide value comes first and the configuration is the fallback. What is found
    // there is stored back, so later requests need not read the section again.
    std::string publicId = Application::GetApplicationPublicId();
    if (publicId.empty()) {
        publicId = section_.GetValue("application_public_id");
        Application::SetApplicationPublicId(publicId);
    }
    std::string sharedSecret = Application::GetApplicationSharedSecret();
    if (sharedSecret.empty()) {
        sharedSecret = section_.GetValue("application_shared_secret");
        Application::SetApplicationSharedSecret(sharedSecret);
    }
    if (publicId.empty()) {
        // Status 0 marks an error raised before any answer came.
        throw ApiRequestException(0, "Missing configuration: application public id");
    }
    if (sharedSecret.empty()) {
        throw ApiRequestException(0, "Missing configuration: application shared secret");
    }
    if (requestIn.url.empty()) {
        throw std::runtime_error("Attempt to send request without url or link name");
    }
    // The authorization is looked at while the headers are built, before the method is.
    const int authorization = static_cast<int>(requestIn.authorization);
    // Enum values can come from casts, so both are checked by number before anything is built or
    // sent.
    if (authorization != 0 && authorization != 1) {
        throw std::runtime_error("Authorization type not implemented");
    }
    const int method = static_cast<int>(requestIn.method);
    if (method < 0 || method > 4) {
        std::cerr << "request.method=" << method << std::endl;
        throw std::runtime_error("Request method not implemented");
    }

    ApiRequest request = requestIn;
    // A given text body wins over bodyJson. Serialising has to happen before signing, so that the
    // signature covers the very bytes that are sent.
    if (request.body.empty() && !request.bodyJson.isNull()) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        request.body = Json::writeString(writer, request.bodyJson);
    }
    FENLO_LOG_DEBUG(std::string(HttpMethodName(request.method)) + " " + request.url +
                    " accept=" + request.accept);

    // A header without a value tells libcurl to drop its own, so the empty Expect prevents the
    // wait for "100 Continue" on larger bodies.
    std::vector<std::string> lines = {"Accept-Charset: utf-8",
                                      "Content-Type: application/json ; charset=utf-8", "Dorsal-Version: 1",
                                      "Expect: ", "Accept: " + request.accept};
    lines.push_back("Dorsal-Application: " +
                    ApplicationHeaderValue(publicId, sharedSecret, RandomAlphanumeric(10)));
    // These are appended, not merged, so a name already in the list is sent twice.
    for (const auto& header : request.headers) {
        lines.push_back(header.first + ": " + header.second);
    }
    if (request.authorization == AuthorizationType::AgentSignature) {
        // A separate nonce from the one in the application header, used for both the signed text
        // and the header that carries it.
        const std::string nonce = RandomAlphanumeric(12);
        const std::string signature =
            RSA::Sign(keyPair_, StringToSign(nonce, request.method, request.url, request.body));
        lines.push_back("Authorization: " +
                        AuthorizationHeaderValue(section_.GetValue("agent_public_id"), nonce, signature));
    }
    ::curl_slist* headerList = nullptr;
    // The C list is built only after signing, so an exception from signing leaves no list to free.
    for (const auto& line : lines) {
        headerList = curl_slist_append(headerList, line.c_str());
    }

    CURL* curl = static_cast<CURL*>(curl_);
    setOptions_(request, transfer, headerList);
    // Taken right before the transfer, so that building and signing do not count in the interval
    // reported with the server's time.
    const uint64_t requestStartMs = SteadyNowMs();
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<uint16_t>(status);
    char* contentType = nullptr;
    // The pointer belongs to the handle, so the text is copied. It is null when the server sent no
    // content type.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr) {
        response.contentType = contentType;
    }
    response.isJson = response.contentType.find("application/json") != std::string::npos;
    FENLO_LOG_DEBUG(std::to_string(response.status) + " " + std::to_string(response.body.size()) +
                    " is_json=" + (response.isJson ? "1" : "0"));
    // The handle must not keep pointers into this call's buffers.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headerList);

    // Raised before the answer is judged, so even a 404 supplies the server's time. The arguments
    // are server seconds, then start and Date arrival in steady milliseconds: 60, 5000, 5120 means
    // the Date header came 120 ms after the start.
    if (result == CURLE_OK) {
        const auto date = response.headers.find("_date");
        const auto time = response.headers.find("_time");
        if (date != response.headers.end() && time != response.headers.end()) {
            const std::vector<std::string> args = {date->second, std::to_string(requestStartMs),
                                                   time->second};
            if (eventSink_) {
                eventSink_("time", "now", args);
            } else {
                Application::Instance().ProcessEvent("time", "now", args);
            }
        }
    }
    // Must come before the general check, since a refused size also makes the result an error and
    // would be reported as a plain write failure.
    if (transfer.tooLarge) {
        throw HttpRequestException("Response larger than " + std::to_string(kMaxResponseBytes) +
                                   " bytes refused");
    }
    if (result != CURLE_OK) {
        throw HttpRequestException(std::string("curl_easy_perform() failed: ") + curl_easy_strerror(result));
    }
    if (response.isJson) {
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(response.body);
        // A body declared as JSON has to parse, so an empty one fails here as well.
        if (!Json::parseFromStream(reader, in, &response.json, &errors)) {
            throw HttpRequestException("Server returned invalid JSON code: " + errors);
        }
    }
    // From here on errors are ApiRequestException. It shares only std::exception with
    // HttpRequestException, so a caller has to catch both.
    CheckExpectation(response, expectation);
    return response;
}

}  // namespace Fenlo
