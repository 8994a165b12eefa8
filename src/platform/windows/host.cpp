#include "host.h"

// windows.h first: the others need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "application.h"
#include "deviceidentity.h"
#include "logger.h"
#include "platform/windows/windowsutil.h"
#include "servicerules.h"
#include "windowshost.h"

namespace fs = boost::filesystem;

namespace fenlo {

using Fenlo::Result;
using Fenlo::Windows::Utf8;
using Fenlo::Windows::Wide;

namespace {

const wchar_t* const kLockFileName = L"fenlo.lock";

// Set by the service's stop, so that a start still waiting for the network adapters gives up.
std::mutex g_preparationMutex;
std::condition_variable g_preparationCancelled;
bool g_cancelled = false;

bool SleepUnlessCancelled(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(g_preparationMutex);
    return !g_preparationCancelled.wait_for(lock, duration, [] { return g_cancelled; });
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsOwnAccount(PSID sid) {
    Fenlo::Windows::Handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) {
        return false;
    }
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    return size != 0 && ::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size) &&
           ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, sid);
}

FolderOwner OwnerOf(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = path;
    if (::GetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return FolderOwner::Unknown;
    }
    FolderOwner kind = FolderOwner::Other;
    if (owner == nullptr) {
        kind = FolderOwner::Unknown;
    } else if (::IsWellKnownSid(owner, WinLocalSystemSid)) {
        kind = FolderOwner::System;
    } else if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
        kind = FolderOwner::Administrators;
    } else if (IsOwnAccount(owner)) {
        kind = FolderOwner::Agent;
    }
    ::LocalFree(descriptor);
    return kind;
}

// Whether the existing folder may hold (or lead to) the agent's keys.
Result<> JudgeExisting(const std::wstring& path) {
    // The attributes of the link itself: it is not followed.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool link =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return JudgeDataFolder(Utf8(path), link ? FolderOwner::Unknown : OwnerOf(path), link);
}

}  // namespace

void CancelPreparation() {
    std::lock_guard<std::mutex> lock(g_preparationMutex);
    g_cancelled = true;
    g_preparationCancelled.notify_all();
}

fs::path ExecutableDirectory(const char* /*argv0*/) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return fs::path();
        }
        if (length < buffer.size()) {
            return fs::path(std::wstring(buffer.data(), length)).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<fs::path> DataDirectory() {
    const wchar_t* programData = ::_wgetenv(L"ProgramData");
    if (programData == nullptr) {
        return Fenlo::Fail("'ProgramData' environmental variable does not exist.");
    }
    if (!IsDirectory(programData)) {
        return Fenlo::Fail("'ProgramData' environmental variable does not point to an existing directory.");
    }
    return fs::path(programData) / L"Vorn" / L"Fenlo";
}

Result<> PrepareDataDirectory(const fs::path& dataDirectory) {
    // Every user may create folders in ProgramData: one made there before the agent, or a link to
    // elsewhere, would leave the keys in that user's reach. The folder above ours counts as well,
    // as its owner may replace ours.
    const std::wstring parent = dataDirectory.parent_path().native();
    // Owned by the administrators, whoever makes it; its access list comes from ProgramData.
    PSECURITY_DESCRIPTOR administratorsOwn = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BA", SDDL_REVISION_1, &administratorsOwn,
                                                           nullptr);
    SECURITY_ATTRIBUTES parentAttributes{sizeof(parentAttributes), administratorsOwn, FALSE};
    const bool parentMade = IsDirectory(parent) || ::CreateDirectoryW(parent.c_str(), &parentAttributes) ||
                            ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (administratorsOwn != nullptr) {
        ::LocalFree(administratorsOwn);
    }
    if (!parentMade) {
        return Fenlo::Fail("Unable to create the data directory.");
    }
    const Result<> parentJudged = JudgeExisting(parent);
    if (!parentJudged) {
        return parentJudged;
    }
    const std::wstring path = dataDirectory.native();
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), Fenlo::Windows::OwnerOnlyDescriptor(true), FALSE};
    if (!::CreateDirectoryW(path.c_str(), &attributes)) {
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return Fenlo::Fail("Unable to create the data directory.");
        }
        const Result<> judged = JudgeExisting(path);
        if (!judged) {
            return judged;
        }
    }
    // Set on every start, so that a directory an older install made is locked down as well.
    const DWORD restricted = Fenlo::Windows::RestrictToOwnerOnly(path, true);
    if (restricted != ERROR_SUCCESS) {
        return Fenlo::Fail("Unable to restrict access to the data directory " + Utf8(path) +
                           " to the service and the administrators (error " + std::to_string(restricted) +
                           ").");
    }
    return {};
}

fs::path DefaultConfigFile(const fs::path& executableDirectory) {
    const fs::path file = executableDirectory / L"fenlo.conf";
    boost::system::error_code ec;
    return fs::is_regular_file(file, ec) ? file : fs::path();
}

std::string SearchPath(const fs::path& executableDirectory, const std::string& oldPath) {
    // An empty entry would mean the working directory, which is the data directory: leave none.
    std::string path = Utf8((executableDirectory / L"stunnel").native()) + ";" +
                       Utf8((executableDirectory / L"OpenVPN").native());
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
    return path + ";" + Utf8(executableDirectory.native());
}

std::string GetEnvironment(const char* name) {
    const wchar_t* value = ::_wgetenv(Wide(name).c_str());
    return value != nullptr ? Utf8(value) : std::string();
}

bool SetEnvironment(const char* name, const std::string& value) {
    // Through the C runtime, which also updates the process environment that children inherit.
    return ::_wputenv_s(Wide(name).c_str(), Wide(value).c_str()) == 0;
}

std::string TakeEnvironment(const char* name) {
    const std::wstring wide = Wide(name);
    const wchar_t* value = ::_wgetenv(wide.c_str());
    const std::string text = value != nullptr ? Utf8(value) : std::string();
    ::_wputenv_s(wide.c_str(), L"");
    ::SetEnvironmentVariableW(wide.c_str(), nullptr);
    return text;
}

Result<> LockDataDirectory(const fs::path& dataDirectory) {
    // Opened without sharing and kept open for the process's life: a second agent cannot open it.
    const HANDLE lock = ::CreateFileW(kLockFileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            return Fenlo::Fail("Another agent is already running on the data directory " +
                               Utf8(dataDirectory.native()));
        }
        return Fenlo::Fail("Unable to lock the data directory " + Utf8(dataDirectory.native()) + " (error " +
                           std::to_string(error) + ")");
    }
    return {};
}

std::string PrepareDeviceIdentity() {
    try {
        Fenlo::Application::SetDeviceName(GenerateDeviceName());
        DeviceIdWait wait;
        wait.sleep = SleepUnlessCancelled;
        wait.report = [](const std::string& text) { Fenlo::LogNotice(text); };
        Fenlo::Application::SetDeviceId(WaitForDeviceId(GenerateDeviceId, wait));
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

std::string HostHelp() {
    return std::string();
}

}  // namespace fenlo
