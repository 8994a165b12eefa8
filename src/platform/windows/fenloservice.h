#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "service.h"
#include "servicerules.h"

namespace fenlo {

// "FenloService": runs the agent on a worker thread from start until stop.
class service : public vorn::auxiliary::windows::service {
public:
    service();
    ~service() override;

protected:
    void OnStart(DWORD argc, LPWSTR* argv) override;
    void OnStop() override;

private:
    void workerMain_();
    // Until the worker has ended: true when it has.
    bool waitFinished_(std::chrono::milliseconds interval);
    // The service manager restarts the service after a failure; set on every start, as the
    // installer cannot.
    void setRecoveryActions_();

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    StopProgress stopProgress_;
    // The daemon waits for its termination signal only from `waiting_` on; a signal raised before
    // would meet the C runtime's default action and end the process without an orderly stop.
    bool waiting_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    bool signalled_ = false;
};

}  // namespace fenlo
