/*
 * Runs ReadRegistryString against the real registry. Most cases write values under a temporary key
 * of the current user and read them back by path, while the last reads a value that Windows itself
 * keeps. Failures are compared by their exact message, which FailureOf takes from the exception.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/windows/windowshost.h"

using fenlo::ReadRegistryString;
using fenlo::RegistryRoot;

namespace {

// A key of the test's own under the current user, removed again when the test ends.
class TestKey {
public:
    // The process id keeps test programs running side by side apart. Within one process the path
    // is the same for every instance, so only one may be alive at a time.
    TestKey() : path_(L"Software\\FenloTest-" + std::to_wstring(::GetCurrentProcessId())) {
        ::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                          nullptr);
    }
    ~TestKey() {
        ::RegCloseKey(key_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    }
    // The byte count passed on includes just the zeros asked for: "padded" with 2 is stored as 8
    // characters, 16 bytes, and with extraZeros 0 no terminator is stored at all.
    void Set(const wchar_t* name, DWORD type, const std::wstring& data, size_t extraZeros = 1) {
        const std::wstring stored = data + std::wstring(extraZeros, L'\0');
        ::RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(stored.data()),
                         static_cast<DWORD>(stored.size() * sizeof(wchar_t)));
    }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
    HKEY key_ = nullptr;
};

// A read that succeeds gives "no failure", which matches no expected message and so fails the
// comparison.
std::string FailureOf(const std::wstring& key, const wchar_t* value) {
    try {
        ReadRegistryString(RegistryRoot::CurrentUser, key, value);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace

TEST(ReadRegistryString, GivesTheTextAsUtf8WithoutItsTerminatingZeros) {
    TestKey key;
    key.Set(L"Name", REG_SZ, L"Gr\u00fc\u00dfe \u6771\u4eac");
    key.Set(L"Plain", REG_SZ, L"Windows 10 Pro");
    // Written by a program that counted two terminating zeros, or none.
    key.Set(L"Padded", REG_SZ, L"padded", 2);
    key.Set(L"Unterminated", REG_SZ, L"unterminated", 0);
    key.Set(L"Empty", REG_SZ, L"");
    // The literal is split before the "e", which would otherwise be read as a further hex digit of
    // \x9F.
    EXPECT_EQ(ReadRegistryString(RegistryRoot::CurrentUser, key.path(), L"Name"),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE6\x9D\xB1\xE4\xBA\xAC");
    EXPECT_EQ(ReadRegistryString(RegistryRoot::CurrentUser, key.path(), L"Plain"), "Windows 10 Pro");
    EXPECT_EQ(ReadRegistryString(RegistryRoot::CurrentUser, key.path(), L"Padded"), "padded");
    EXPECT_EQ(ReadRegistryString(RegistryRoot::CurrentUser, key.path(), L"Unterminated"), "unterminated");
    EXPECT_EQ(ReadRegistryString(RegistryRoot::CurrentUser, key.path(), L"Empty"), "");
}

TEST(ReadRegistryString, FailsOnAMissingValueOrOneThatIsNoString) {
    TestKey key;
    const DWORD number = 7;
    // Asserted because a value that was never written would fail with the same message as one of
    // the wrong type, and the check on Number would then prove nothing.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.path().c_str(), L"Number", REG_DWORD, &number,
                                sizeof(number)),
              ERROR_SUCCESS);
    const std::string sizeFailure = "RegGetValue() failed: cannot get size of registry value.";
    EXPECT_EQ(FailureOf(key.path(), L"Missing"), sizeFailure);
    EXPECT_EQ(FailureOf(key.path(), L"Number"), sizeFailure);
    EXPECT_EQ(FailureOf(key.path() + L"\\Missing", L"Name"), sizeFailure);
}

TEST(ReadRegistryString, ReadsTheSystemsBuildNumber) {
    const std::string build =
        ReadRegistryString(RegistryRoot::LocalMachine, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                           L"CurrentBuildNumber");
    // Needed before the digit check, which an empty string would pass too.
    ASSERT_FALSE(build.empty());
    EXPECT_EQ(build.find_first_not_of("0123456789"), std::string::npos) << build;
}
