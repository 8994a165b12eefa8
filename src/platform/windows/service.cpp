/*
 * Connects a C++ object to the Windows service control manager. Run remembers the object and hands
 * the thread to the system's dispatcher, which calls back into ServiceMain for the start and
 * ServiceCtrlHandler for later controls. Both find the object through the shared instance pointer
 * and pass to a wrapper such as Start or Stop, which calls the matching On... hook and reports
 * states around it. Reports reuse one status structure, so a field keeps its value until something
 * overwrites it.
 */
#include "service.h"

#include <atomic>
#include <cwchar>

namespace vorn {
namespace auxiliary {
namespace windows {

namespace {

// Pending states carry a rising check point, so the service manager sees progress.
std::atomic<DWORD> checkPoint{1};

}  // namespace

// The system's callbacks are plain functions without a context argument, so they reach the object
// through this pointer; one process can therefore serve one service.
service* service::instance_ = nullptr;

service::service(const std::wstring& name, bool canStop, bool canShutdown, bool canPauseContinue)
    : name_(name), status_{} {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_START_PENDING;
    DWORD accepted = 0;
    if (canStop) {
        accepted |= SERVICE_ACCEPT_STOP;
    }
    if (canShutdown) {
        accepted |= SERVICE_ACCEPT_SHUTDOWN;
    }
    if (canPauseContinue) {
        accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
    // SetServiceStatus leaves this mask alone, so it goes out with each report. FenloService
    // passes true, true, false and so accepts stop and shutdown but not pause.
    status_.dwControlsAccepted = accepted;
    status_.dwWin32ExitCode = NO_ERROR;
    status_.dwServiceSpecificExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
}

service::~service() = default;

// Blocks until the service has stopped. It returns FALSE when the dispatcher cannot connect to the
// service manager, as when the program is started from a console. The instance must outlive the
// call, since the table points into its name.
BOOL service::Run(service& instance) {
    instance_ = &instance;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(instance.name_.c_str()), ServiceMain},
                                    {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table);
}

void WINAPI service::ServiceMain(DWORD argc, LPWSTR* argv) {
    service* self = instance_;
    if (self == nullptr) {
        return;
    }
    self->statusHandle_ = ::RegisterServiceCtrlHandlerW(self->name_.c_str(), ServiceCtrlHandler);
    // Without a handle no state can be reported, so OnStart is not run at all.
    if (self->statusHandle_ == nullptr) {
        return;
    }
    self->Start(argc, argv);
}

void WINAPI service::ServiceCtrlHandler(DWORD control) {
    service* self = instance_;
    if (self == nullptr) {
        return;
    }
    switch (control) {
        case SERVICE_CONTROL_STOP:
            self->Stop();
            break;
        case SERVICE_CONTROL_PAUSE:
            self->Pause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            self->Continue();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            self->Shutdown();
            break;
        default:
            break;
    }
}

// Running is reported only once OnStart returns, so a hook must hand long work to a thread, as
// FenloService does.
void service::Start(DWORD argc, LPWSTR* argv) {
    try {
        SetServiceStatus(SERVICE_START_PENDING);
        OnStart(argc, argv);
        SetServiceStatus(SERVICE_RUNNING);
    } catch (const service_error& error) {
        WriteErrorLogEntry(L"Service Start", error.code);
        SetServiceStatus(SERVICE_STOPPED, error.code);
    } catch (...) {
        WriteEventLogEntry(L"Service failed to start.", EVENTLOG_ERROR_TYPE);
        SetServiceStatus(SERVICE_STOPPED);
    }
}

void service::Stop() {
    // Read before the pending report overwrites it, so that a failed stop can put the earlier
    // state back.
    const DWORD original = status_.dwCurrentState;
    try {
        SetServiceStatus(SERVICE_STOP_PENDING);
        OnStop();
        SetServiceStatus(SERVICE_STOPPED);
    } catch (const service_error& error) {
        WriteErrorLogEntry(L"Service Stop", error.code);
        SetServiceStatus(original);
    } catch (...) {
        WriteEventLogEntry(L"Service failed to stop.", EVENTLOG_ERROR_TYPE);
        SetServiceStatus(original);
    }
}

void service::Pause() {
    try {
        SetServiceStatus(SERVICE_PAUSE_PENDING);
        OnPause();
        SetServiceStatus(SERVICE_PAUSED);
    } catch (const service_error& error) {
        WriteErrorLogEntry(L"Service Pause", error.code);
        // A failed pause counts as still running; Continue mirrors this and falls back to paused.
        SetServiceStatus(SERVICE_RUNNING);
    } catch (...) {
        WriteEventLogEntry(L"Service failed to pause.", EVENTLOG_ERROR_TYPE);
        SetServiceStatus(SERVICE_RUNNING);
    }
}

void service::Continue() {
    try {
        SetServiceStatus(SERVICE_CONTINUE_PENDING);
        OnContinue();
        SetServiceStatus(SERVICE_RUNNING);
    } catch (const service_error& error) {
        WriteErrorLogEntry(L"Service Continue", error.code);
        SetServiceStatus(SERVICE_PAUSED);
    } catch (...) {
        WriteEventLogEntry(L"Service failed to resume.", EVENTLOG_ERROR_TYPE);
        SetServiceStatus(SERVICE_PAUSED);
    }
}

// Unlike the other wrappers, this reports no pending state first, and a failing hook leaves the
// last reported state in place.
void service::Shutdown() {
    try {
        OnShutdown();
        SetServiceStatus(SERVICE_STOPPED);
    } catch (const service_error& error) {
        WriteErrorLogEntry(L"Service Shutdown", error.code);
    } catch (...) {
        WriteEventLogEntry(L"Service failed to shut down.", EVENTLOG_ERROR_TYPE);
    }
}

void service::SetServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    status_.dwCurrentState = state;
    status_.dwWin32ExitCode = exitCode;
    status_.dwWaitHint = waitHint;
    // Running and stopped carry zero; other states take the next number, so the first pending
    // report sends 1 and the second 2. The counter is not reset between operations.
    status_.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkPoint++;
    ::SetServiceStatus(statusHandle_, &status_);
}

void service::SetServiceStoppedWithError(DWORD serviceSpecificCode) {
    // Set before the report that sends it. Windows reads this field only when the exit code is
    // ERROR_SERVICE_SPECIFIC_ERROR.
    status_.dwServiceSpecificExitCode = serviceSpecificCode;
    SetServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
}

// An entry is dropped silently when the event source cannot be opened, so logging never fails its
// caller.
void service::WriteEventLogEntry(const std::wstring& message, WORD type) {
    HANDLE source = ::RegisterEventSourceW(nullptr, name_.c_str());
    if (source == nullptr) {
        return;
    }
    LPCWSTR strings[2] = {name_.c_str(), message.c_str()};
    ::ReportEventW(source, type, 0, 0, nullptr, 2, 0, strings, nullptr);
    ::DeregisterEventSource(source);
}

void service::WriteErrorLogEntry(const std::wstring& function, DWORD error) {
    wchar_t message[260];
    // For "Service Start" and error 5 the text is "Service Start failed w/err 0x00000005".
    std::swprintf(message, sizeof(message) / sizeof(message[0]), L"%ls failed w/err 0x%08lx",
                  function.c_str(), static_cast<unsigned long>(error));
    WriteEventLogEntry(message, EVENTLOG_ERROR_TYPE);
}

// Empty defaults let a derived class override just the hooks it needs; an empty one counts as
// success.
void service::OnStart(DWORD, LPWSTR*) {}
void service::OnStop() {}
void service::OnPause() {}
void service::OnContinue() {}
void service::OnShutdown() {}

}  // namespace windows
}  // namespace auxiliary
}  // namespace vorn
