/*
 * Turns the commands "validate", "execute" and "dump" into calls of the three operations a derived
 * class supplies, and reports each through a "pre" event and a result event. Input comes from a
 * file in the data directory or from the command's own data. One mutex keeps the operations apart,
 * and events are emitted outside it.
 */
#include "deviceconfig.h"

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "logger.h"
#include "stringhelpers.h"

namespace Fenlo {

namespace {

// Returns exactly `count` entries, padded with empty strings, so callers may index without a
// check. Empty tokens from repeated spaces are skipped, and words beyond `count` are dropped.
std::vector<std::string> Words(const std::string& line, size_t count) {
    std::vector<std::string> words;
    size_t position = 0;
    while (words.size() < count && position < line.size()) {
        std::string word;
        while (word.empty() && position < line.size()) {
            word = NextToken(line, ' ', position);
        }
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    words.resize(count);
    return words;
}

// Puts the count before the items so that a reader can tell where one list ends: two errors and no
// messages become "2", both errors, "0".
void AppendList(std::vector<std::string>& args, const std::vector<std::string>& items) {
    args.push_back(std::to_string(items.size()));
    args.insert(args.end(), items.begin(), items.end());
}

}  // namespace

std::string ConfigFilePathInDataDirectory(const std::string& path) {
    namespace fs = boost::filesystem;
    const fs::path given(path);
    // On Windows a path such as "C:x" has a root without being absolute, hence the extra test.
    if (path.empty() || given.is_absolute() || given.has_root_path()) {
        return std::string();
    }
    // Remote commands name these files: they stay inside the data directory.
    for (const fs::path& part : given) {
        // Any ".." is refused, even in "a/../b", which would stay inside.
        if (part == "..") {
            return std::string();
        }
    }
    return (fs::current_path() / given).lexically_normal().string();
}

DeviceConfig::DeviceConfig(EventSink sink) : sink_(std::move(sink)) {}

void DeviceConfig::emit_(const std::string& event, const std::vector<std::string>& args) {
    if (sink_) {
        sink_(event, args);
    } else {
        EmitEvent(event, args);
    }
}

void DeviceConfig::ProcessCommand(const std::string& line, const std::string& data) {
    const std::vector<std::string> words = Words(line, 2);
    const std::string& command = words[0];
    if (command != "validate" && command != "execute" && command != "dump") {
        CommandListener::ProcessCommand(line, data);
        return;
    }
    // A "dump" with data but no path passes this test and is refused further down.
    if (data.empty() && words[1].empty()) {
        emit_("commandinvalid", {line, "Missing parameter file path"});
        return;
    }
    std::string path;
    if (!words[1].empty()) {
        path = ConfigFilePathInDataDirectory(words[1]);
        if (path.empty()) {
            emit_("commandinvalid", {line, "Invalid parameter file path"});
            return;
        }
    }

    if (command == "dump") {
        if (path.empty()) {
            emit_("commandinvalid", {line, "Missing parameter file path"});
            return;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        emit_("dumppre", {path});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (out) {
                Dump(out);
                // Flushing brings write errors to light before the stream is tested below.
                out.flush();
            }
        }
        if (!out) {
            LogErr("Error during dumping current config to " + path);
            emit_("dumpresult", {path, "Failed"});
        } else {
            LogInfo("Completed dumping current config to " + path);
            emit_("dumpresult", {path, "Ok"});
        }
        return;
    }

    const bool validate = command == "validate";
    emit_(validate ? "validatepre" : "executepre", {path});
    ConfigCheckResult result;
    std::ifstream file;
    std::istringstream text;
    // A path wins over data when both are given. With data alone, the event above carries an empty
    // path.
    if (path.empty()) {
        text.str(data);
    } else {
        file.open(path, std::ios::binary);
    }
    if (!path.empty() && !file) {
        result.errors.push_back("Could not open " + path);
    } else {
        std::istream& in = path.empty() ? static_cast<std::istream&>(text) : file;
        // The lock ends with this block, so a sink may call DumpToText on the result event without
        // blocking itself.
        std::lock_guard<std::mutex> lock(mutex_);
        result = validate ? Validate(in) : Execute(in);
    }

    std::vector<std::string> args;
    if (validate) {
        AppendList(args, result.errors);
        AppendList(args, result.messages);
        emit_("validateresult", args);
        return;
    }
    if (result.errors.empty()) {
        // Success carries no lists, so messages of a successful execution are not reported.
        args.push_back("Ok");
    } else {
        args.push_back("Failed");
        AppendList(args, result.errors);
        AppendList(args, result.messages);
    }
    emit_("executeresult", args);
}

std::string DeviceConfig::DumpToText() {
    std::ostringstream out;
    // The mutex is not recursive: never call this from Validate, Execute or Dump.
    std::lock_guard<std::mutex> lock(mutex_);
    Dump(out);
    return out.str();
}

}  // namespace Fenlo
