#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "configfile.h"
#include "rsa.h"

struct curl_slist;

// winnt.h's access right of the same name would replace the method below.
#ifdef DELETE
#undef DELETE
#endif

namespace Fenlo {

class ProxyManager;

enum class HttpMethod : int { GET = 0, POST = 1, PUT = 2, DELETE = 3, PATCH = 4 };
enum class AuthorizationType : int { None = 0, AgentSignature = 1 };

const char* HttpMethodName(HttpMethod method);

struct ApiRequest {
    HttpMethod method = HttpMethod::GET;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string accept = "application/json";
    std::string body;
    Json::Value bodyJson;
    bool insecure = false;
    AuthorizationType authorization = AuthorizationType::None;
    bool freshConnect = false;
};

struct ApiResponse {
    uint16_t status = 0;
    std::map<std::string, std::string> headers;
    std::string contentType;
    std::string body;
    bool isJson = false;
    Json::Value json;
};

struct ApiResponseExpectation {
    explicit ApiResponseExpectation(uint16_t expectedStatus = 200) : status(expectedStatus) {}

    uint16_t status;
    std::string contentType = "application/json";
    std::string dataType;
    int minLinks = 0;
};

// Sends one request at a time to the platform's REST API on a reused libcurl handle: application
// and agent authentication, proxy, pinned TLS identity, a time limit and the JSON envelope check.
class ApiClientRequestHandler {
public:
    // The server answered, but not as required.
    class ApiRequestException : public std::exception {
    public:
        ApiRequestException(int status, std::string message, std::vector<std::string> messages = {})
            : status_(status), messages_(std::move(messages)), message_(std::move(message)) {}
        const char* what() const noexcept override { return message_.c_str(); }
        int GetStatus() const { return status_; }
        const std::vector<std::string>& GetMessages() const { return messages_; }

    private:
        int status_;
        std::vector<std::string> messages_;
        std::string message_;
    };

    // The server could not be reached, or answered garbage.
    class HttpRequestException : public std::runtime_error {
    public:
        explicit HttpRequestException(const std::string& detail)
            : std::runtime_error("HTTP Request Error: " + detail) {}
    };

    using CancelPredicate = std::function<bool()>;
    using EventSink = std::function<void(const std::string& component, const std::string& event,
                                         const std::vector<std::string>& args)>;

    static constexpr std::chrono::seconds kRequestTimeLimit{60};
    // Far above any real answer (profiles and configurations are a few KiB).
    static constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

    ApiClientRequestHandler(ConfigFileSection section, std::string caFile, CancelPredicate cancel);
    ~ApiClientRequestHandler();
    ApiClientRequestHandler(const ApiClientRequestHandler&) = delete;
    ApiClientRequestHandler& operator=(const ApiClientRequestHandler&) = delete;

    RSA::KeyPair& KeyPair() { return keyPair_; }
    const RSA::KeyPair& KeyPair() const { return keyPair_; }

    ApiResponse SendRequest(const ApiRequest& request, const ApiResponseExpectation& expectation);

    // Seams for hosts and tests; by default the application's proxy manager and event queue.
    void SetProxyManager(std::shared_ptr<ProxyManager> proxyManager) {
        proxyManager_ = std::move(proxyManager);
    }
    void SetEventSink(EventSink sink) { eventSink_ = std::move(sink); }
    void SetTimeLimit(std::chrono::seconds limit) { timeLimit_ = limit; }

    // The pieces of a request, exposed so that their exact texts can be checked.
    static std::string ApplicationHeaderValue(const std::string& publicId, const std::string& sharedSecret,
                                              const std::string& nonce);
    static std::string StringToSign(const std::string& nonce, HttpMethod method, const std::string& url,
                                    const std::string& body);
    static std::string AuthorizationHeaderValue(const std::string& agentPublicId, const std::string& nonce,
                                                const std::string& signature);
    // Stores one raw response header line the way the handler collects them.
    static void CollectHeaderLine(const std::string& line, std::map<std::string, std::string>& headers,
                                  uint64_t steadyNowMs);
    // Throws ApiRequestException when the response is not what the expectation asks for.
    static void CheckExpectation(const ApiResponse& response, const ApiResponseExpectation& expectation);

private:
    struct Transfer;
    static size_t writeBody_(char* data, size_t size, size_t count, void* context);
    static size_t writeHeader_(char* data, size_t size, size_t count, void* context);
    static int progress_(void* context, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);
    void applyProxy_();
    void setOptions_(const ApiRequest& request, Transfer& transfer, ::curl_slist* headers);

    RSA::KeyPair keyPair_;
    void* curl_;
    ConfigFileSection section_;
    std::string caFile_;
    CancelPredicate cancel_;
    std::shared_ptr<ProxyManager> proxyManager_;
    EventSink eventSink_;
    std::chrono::seconds timeLimit_ = kRequestTimeLimit;
};

}  // namespace Fenlo
