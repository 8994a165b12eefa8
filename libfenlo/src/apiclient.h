#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commandlistener.h"
#include "configfile.h"
#include "detail/vpnprivkey.h"
#include "rsa.h"

namespace Fenlo {

class ApiClientRequestHandler;
struct ApiRequest;
struct ApiResponse;

// Empty when the text is a valid company ID (five dash-separated groups of four digits, the last
// one a Damm check digit), else the reason.
std::string CheckCompanyId(const std::string& id);

// The downloaded OpenVPN profile with the server's key block replaced by the given PEM key.
std::string ReplaceProfileKeyBlock(const std::string& profile, const std::string& privateKeyPem);

// The component "apiclient": every exchange with the platform's REST API, worked off one at a time
// on its own thread, each step and result announced as an event.
class ApiClient : public CommandListener {
public:
    enum ApiCommandType : int {
        UNKNOWN = 0,
        KEYUPDATE = 1,
        DISCOVERY = 2,
        COMPANYLOOKUP = 3,
        REGISTER = 4,
        UNREGISTER = 5,
        DOWNLOADOPENVPNCONFIG = 6,
        DOWNLOADMQTTCONFIG = 7,
        DOWNLOADMQTTLODRINCONFIG = 8,
        LAST_UNUSED = 9
    };
    static std::string CommandTypeName(int type);

    struct QueuedApiCommand {
        int type = UNKNOWN;
        std::vector<std::string> args;
    };

    struct RegistrationInfo {
        std::string agentPublicId;
        std::string companyPublicId;
        std::string companyName;
        bool deletedFromServer = false;
    };

    struct Timing {
        std::chrono::seconds retryDelay{30};
        std::chrono::seconds keyUpdateInterval{86400};
    };

    explicit ApiClient(ConfigFileSection section);
    ApiClient(ConfigFileSection section, Timing timing);
    ~ApiClient() override;

    void ProcessCommand(const std::string& command, const std::string& data) override;
    std::string GetStatus() override;
    std::string GetHelp() override;

    void StartThread();
    void JoinThread();
    void EndThread();

    RegistrationInfo GetRegistrationInfo() const;

    // Why the platform cannot be used right now (unreachable, no entry point), and since when;
    // an empty text once a request went through.
    struct Problem {
        std::string text;
        std::chrono::system_clock::time_point since{};
        // Whether any request went through since the start.
        bool answered = false;
    };
    Problem GetProblem() const;

private:
    void reportProblem_(const std::string& text);
    void clearProblem_(const std::string& url);
    void apiClientThreadWorker_();
    void runCommand_(const QueuedApiCommand& command);
    bool stopping_();
    void logFailure_(int type, const std::string& message);
    bool waitRetry_();
    void runRequest_(const QueuedApiCommand& command);
    bool buildRequest_(int type, const std::vector<std::string>& args, std::vector<std::string>& eventArgs,
                       ApiRequest& request, struct ApiResponseExpectation& expectation);
    void handleAnswer_(int type, const std::vector<std::string>& args, std::vector<std::string> eventArgs,
                       const ApiResponse& response);
    bool processKeyUpdate_(const std::string& document);
    std::string link_(const std::string& rel, const std::map<std::string, std::string>& placeholders) const;

    ConfigFileSection section_;
    Timing timing_;
    bool stopRequested_ = false;
    std::atomic<bool> reconnectRequested_{false};
    std::atomic<bool> deletedFromServer_{false};
    std::chrono::steady_clock::time_point lastKeyUpdate_{};
    std::deque<QueuedApiCommand> queue_;
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::map<std::string, std::string> links_;
    std::shared_ptr<ApiClientRequestHandler> handler_;
    std::shared_ptr<LibFenlo::Detail::VpnPrivKey<RSA::KeyPair>> vpnKey_;
    std::thread thread_;
    mutable std::mutex problemMutex_;
    Problem problem_;
};

}  // namespace Fenlo
