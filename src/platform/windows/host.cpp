#include "host.h"

// windows.h first: the other two need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "application.h"
#include "deviceidentity.h"
#include "logger.h"
#include "windowshost.h"

namespace fenlo {

namespace {

// Full control for the local system account (the service's) and the administrators only, and
// nothing inherited from ProgramData, which every user may read.
const wchar_t* const kDataDirectoryAccess = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
const wchar_t* const kLockFileName = L"fenlo.lock";

// Set by the service's stop, so that a start still waiting for the network adapters gives up.
std::mutex g_preparationMutex;
std::condition_variable g_preparationCancelled;
bool g_cancelled = false;

bool SleepUnlessCancelled(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(g_preparationMutex);
    return !g_preparationCancelled.wait_for(lock, duration, [] { return g_cancelled; });
}

std::string& LastFailure() {
    static std::string text;
    return text;
}

int Fail(const std::string& message) {
    LastFailure() = message;
    std::cerr << message << std::endl;
    return 1;
}

std::wstring Join(const std::wstring& directory, const std::wstring& name) {
    if (directory.empty() || directory.back() == L'\\' || directory.back() == L'/') {
        return directory + name;
    }
    return directory + L"\\" + name;
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring ExecutableDirectory() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < buffer.size()) {
            const std::wstring file(buffer.data(), length);
            const size_t slash = file.find_last_of(L"\\/");
            return slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Creates the directory and its missing parents.
bool CreateDirectories(const std::wstring& path) {
    if (path.empty() || IsDirectory(path)) {
        return true;
    }
    const size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0 && !CreateDirectories(path.substr(0, slash))) {
        return false;
    }
    return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

// The directory holds the agent's keys: its access list is set on every start, so that a
// directory made by hand or by an older install is locked down as well.
bool RestrictToServiceAndAdministrators(const std::wstring& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataDirectoryAccess, SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    bool ok = ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present;
    if (ok) {
        std::wstring name = path;
        ok = ::SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr) == ERROR_SUCCESS;
    }
    ::LocalFree(descriptor);
    return ok;
}

// Taken from the environment once and removed from it, so that no child process inherits them.
std::string TakeEnvironment(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    const std::string text = value != nullptr ? ToUtf8(value) : std::string();
    ::_wputenv_s(name, L"");
    ::SetEnvironmentVariableW(name, nullptr);
    return text;
}

}  // namespace

void CancelPreparation() {
    std::lock_guard<std::mutex> lock(g_preparationMutex);
    g_cancelled = true;
    g_preparationCancelled.notify_all();
}

std::string LastHostFailure() {
    return LastFailure();
}

std::string PrepareDataDirectory(const boost::filesystem::path& dataDirectory) {
    const std::wstring path = dataDirectory.native();
    if (!CreateDirectories(path)) {
        return "Unable to create the data directory.";
    }
    if (!RestrictToServiceAndAdministrators(path)) {
        return "Unable to restrict access to the data directory " + ToUtf8(path) +
               " to the service and the "
               "administrators.";
    }
    return std::string();
}

std::string SearchPath(const boost::filesystem::path& executableDirectory, const std::string& oldPath) {
    // An empty entry would mean the working directory, which is the data directory: leave none.
    std::string path = ToUtf8(Join(executableDirectory.native(), L"stunnel")) + ";" +
                       ToUtf8(Join(executableDirectory.native(), L"OpenVPN"));
    size_t start = 0;
    while (start <= oldPath.size()) {
        size_t end = oldPath.find(';', start);
        if (end == std::string::npos) {
            end = oldPath.size();
        }
        if (end > start) {
            path += ";" + oldPath.substr(start, end - start);
        }
        start = end + 1;
    }
    // Last, the program's own folder, where the installer puts the pull applications: a service's
    // search path does not hold it.
    return path + ";" + ToUtf8(executableDirectory.native());
}

std::string LockDataDirectory(const boost::filesystem::path& dataDirectory) {
    // Opened without sharing and kept open for the process's life: a second agent cannot open it.
    const HANDLE lock = ::CreateFileW(kLockFileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            return "Another agent is already running on the data directory " + ToUtf8(dataDirectory.native());
        }
        return "Unable to lock the data directory " + ToUtf8(dataDirectory.native()) + " (error " +
               std::to_string(error) + ")";
    }
    return std::string();
}

int PrepareDaemon(const char* /*argv0*/) {
    const std::wstring executableDirectory = ExecutableDirectory();
    if (executableDirectory.empty()) {
        return Fail("Unable to obtain the executable directory.");
    }

    const wchar_t* programData = ::_wgetenv(L"ProgramData");
    if (programData == nullptr) {
        return Fail("'ProgramData' environmental variable does not exist.");
    }
    if (!IsDirectory(programData)) {
        return Fail("'ProgramData' environmental variable does not point to an existing directory.");
    }
    const std::wstring dataDirectory = Join(Join(programData, L"Vorn"), L"Fenlo");
    const std::string prepared = PrepareDataDirectory(boost::filesystem::path(dataDirectory));
    if (!prepared.empty()) {
        return Fail(prepared);
    }
    if (!::SetCurrentDirectoryW(dataDirectory.c_str())) {
        return Fail("Unable to set the working directory to the data directory.");
    }
    const std::string locked = LockDataDirectory(boost::filesystem::path(dataDirectory));
    if (!locked.empty()) {
        return Fail(locked);
    }

    // A save interrupted by a crash may have left only "fenlo.conf.tmp"; the configuration loader
    // recovers from it, so the installed default must not take its place. The copy inherits the
    // data directory's access list.
    if (!Exists(L"fenlo.conf") && !Exists(L"fenlo.conf.tmp") &&
        !::CopyFileW(Join(executableDirectory, L"fenlo.conf").c_str(), L"fenlo.conf", TRUE)) {
        return Fail("Unable to copy the configuration file to the data directory.");
    }

    const wchar_t* oldPath = ::_wgetenv(L"PATH");
    const std::wstring path = FromUtf8(
        SearchPath(boost::filesystem::path(executableDirectory), oldPath != nullptr ? ToUtf8(oldPath) : ""));
    // Through the C runtime, which also updates the process environment that children inherit.
    if (::_wputenv_s(L"PATH", path.c_str()) != 0) {
        return Fail("Unable to update PATH environmental variable.");
    }

    // Made before the first line is logged there; it inherits the data directory's access list.
    // Set up before the identity, so that a wait for the network adapters is in the log.
    const std::wstring logs = Join(dataDirectory, L"Logs");
    if (!CreateDirectories(logs)) {
        return Fail("Unable to create the log directory " + ToUtf8(logs) + ".");
    }
    Fenlo::SetLogOutputMode(Fenlo::LogToFile);
    Fenlo::SetLogDirectory(ToUtf8(logs));

    try {
        Fenlo::Application::SetDeviceName(GenerateDeviceName());
        DeviceIdWait wait;
        wait.sleep = SleepUnlessCancelled;
        wait.report = [](const std::string& text) { Fenlo::LogNotice(text); };
        Fenlo::Application::SetDeviceId(WaitForDeviceId(GenerateDeviceId, wait));
    } catch (const std::exception& e) {
        Fenlo::LogErr(e.what());
        return Fail(e.what());
    }

    // Deployment credentials of the agent application, from the service's environment (its
    // "Environment" registry value); when absent the API client uses its configuration keys.
    Fenlo::Application::SetApplicationPublicId(TakeEnvironment(L"FENLO_APP_PUBLIC_ID"));
    Fenlo::Application::SetApplicationSharedSecret(TakeEnvironment(L"FENLO_APP_SHARED_SECRET"));
    return 0;
}

}  // namespace fenlo
