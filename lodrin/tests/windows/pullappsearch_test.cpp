#include <windows.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>

#include "liblodrin/pullappmanager.h"

namespace fs = boost::filesystem;
using Lodrin::PullAppManager;

namespace {

// Puts a program of `name` in a folder (a copy of this one: the search takes only real programs)
// and removes it again.
class ProgramFile {
public:
    ProgramFile(const fs::path& folder, const std::string& name) : path_(folder / name) {
        wchar_t self[MAX_PATH];
        const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        fs::create_directories(folder);
        fs::copy_file(fs::path(std::wstring(self, size)), path_);
    }
    ~ProgramFile() {
        boost::system::error_code ec;
        fs::remove(path_, ec);
    }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

// PATH with `folder` in front for as long as it lives.
class SearchPathFirst {
public:
    explicit SearchPathFirst(const fs::path& folder) {
        const char* old = std::getenv("PATH");
        old_ = old != nullptr ? old : "";
        ::_putenv_s("PATH", (folder.string() + ";" + old_).c_str());
    }
    ~SearchPathFirst() { ::_putenv_s("PATH", old_.c_str()); }

private:
    std::string old_;
};

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// The installer puts the pull applications beside the agent; a program of the same name that
// comes earlier on the search path must not be run in their place.
TEST(PullAppSearchOnWindows, TakesTheProgramBesideTheAgentBeforeOneOnTheSearchPath) {
    const auto own = PullAppManager::ownFolders();
    ASSERT_EQ(own.size(), 1u);
    const fs::path elsewhere = fs::temp_directory_path() / fs::unique_path("fenlo-path-%%%%-%%%%");
    // Named without its extension, as the manager asks for it: the search adds the extension.
    const std::string name = "pullapp-fenlotest" + std::to_string(::GetCurrentProcessId());
    {
        ProgramFile onPath(elsewhere, name + ".exe");
        SearchPathFirst first(elsewhere);
        EXPECT_EQ(Lower(PullAppManager::findExecutable(name)), Lower(onPath.path()));
        ProgramFile beside(own[0], name + ".exe");
        EXPECT_EQ(Lower(PullAppManager::findExecutable(name)), Lower(beside.path()));
    }
    fs::remove_all(elsewhere);
    EXPECT_EQ(PullAppManager::findExecutable(name), "");
}
