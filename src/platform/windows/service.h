#pragma once

#include <windows.h>

#include <string>

namespace vorn {
namespace auxiliary {
namespace windows {

// Thrown by a service's handlers to report a failure with a system error code.
struct service_error {
    DWORD code;
};

// The plumbing of one Windows service in its own process: dispatcher entry, control handler and
// status reports. A service derives from it and overrides the handlers it accepts.
class service {
public:
    service(const std::wstring& name, bool canStop, bool canShutdown, bool canPauseContinue);
    virtual ~service();

    // Hands the calling thread to the service control dispatcher until the service has stopped.
    static BOOL Run(service& instance);

    const std::wstring& name() const { return name_; }

    void SetServiceStatus(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0);
    // Reports the service stopped with a code of its own (visible in "sc query").
    void SetServiceStoppedWithError(DWORD serviceSpecificCode);
    void WriteEventLogEntry(const std::wstring& message, WORD type);
    void WriteErrorLogEntry(const std::wstring& function, DWORD error);

    service(const service&) = delete;
    service& operator=(const service&) = delete;

protected:
    virtual void OnStart(DWORD argc, LPWSTR* argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

private:
    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI ServiceCtrlHandler(DWORD control);

    void Start(DWORD argc, LPWSTR* argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

    std::wstring name_;
    SERVICE_STATUS status_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;

    static service* instance_;
};

}  // namespace windows
}  // namespace auxiliary
}  // namespace vorn
