/*
 * Gives a test its own randomly named directory under the system's temporary path, tied to the
 * object's lifetime.
 */
#pragma once

#include <boost/filesystem.hpp>
#include <string>

namespace FenloTest {

// A fresh directory removed with everything in it when the test ends.
class TempDir {
public:
    TempDir()
        : path_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("fenlo-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error code remove_all reports a failure there instead of throwing out of the
        // destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    boost::filesystem::path path_;
};

}  // namespace FenloTest
