#pragma once

#include <optional>
#include <string>
#include <vector>

namespace FenloCtl {

enum class ApiRequest { kRegister, kUnregister };

struct Outcome {
    bool success = false;
    std::string sentence;
};

// Reads the console lines that follow a register or unregister command and tells its outcome
// from the API client's events. Events of other requests are ignored, except the failures of
// the key update and discovery that the agent runs (and retries) before the request itself.
class OutcomeWatcher {
public:
    // `companyId` is the one given to register; unregister takes none.
    OutcomeWatcher(ApiRequest request, std::string companyId);

    // One line without its line end; returns the outcome once it is known.
    std::optional<Outcome> Feed(const std::string& line);

    // The last failure of a preparatory request, as the end of a sentence; empty when
    // there was none.
    const std::string& LastProblem() const { return lastProblem_; }

private:
    struct Event {
        std::string component;
        std::string name;
        std::vector<std::string> args;
    };

    std::optional<Outcome> judge_(const Event& event);
    bool isOurs_(const Event& event) const;

    ApiRequest request_;
    std::string companyId_;
    std::string parameter_;
    std::optional<Event> pending_;
    std::string lastProblem_;
};

// "No outcome within ..." with the last problem, when there was one.
std::string TimeOutSentence(int seconds, const std::string& lastProblem);

}  // namespace FenloCtl
