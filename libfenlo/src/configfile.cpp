#include "configfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <cerrno>
#include <fstream>

#include "fileutil.h"
#include "logger.h"
#include "stringhelpers.h"

namespace fs = boost::filesystem;

namespace Fenlo {
namespace {

std::string FullKey(const std::string& section, const std::string& key) {
    return section + "." + key;
}

}  // namespace

std::shared_ptr<ConfigFile> ConfigFile::Create(const std::string& fileName) {
    return std::shared_ptr<ConfigFile>(new ConfigFile(fileName));
}

ConfigFile::ConfigFile(const std::string& fileName) : fileName_(fileName) {
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    load_();
}

std::shared_ptr<ConfigFileSection> ConfigFile::GetSection(const std::string& section) {
    return std::make_shared<ConfigFileSection>(shared_from_this(), section);
}

std::string ConfigFile::GetValue(const std::string& section, const std::string& key) const {
    boost::shared_lock<boost::shared_mutex> lock(lock_);
    const auto it = entries_.find(FullKey(section, key));
    if (it == entries_.end() || it->second.empty()) {
        return std::string();
    }
    return it->second.front();
}

std::vector<std::string> ConfigFile::GetValues(const std::string& section, const std::string& key) const {
    boost::shared_lock<boost::shared_mutex> lock(lock_);
    const auto it = entries_.find(FullKey(section, key));
    return it == entries_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> ConfigFile::GetKeys(const std::string& section, const std::string& prefix) const {
    boost::shared_lock<boost::shared_mutex> lock(lock_);
    const std::string sectionPrefix = section + ".";
    const std::string wanted = sectionPrefix + prefix;
    std::vector<std::string> keys;
    for (auto it = entries_.lower_bound(wanted); it != entries_.end(); ++it) {
        if (it->first.compare(0, wanted.size(), wanted) != 0) {
            break;
        }
        keys.push_back(it->first.substr(sectionPrefix.size()));
    }
    return keys;
}

void ConfigFile::SetValue(const std::string& section, const std::string& key, const std::string& value) {
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    entries_[FullKey(section, key)] = {value};
    save_();
}

void ConfigFile::AddValue(const std::string& section, const std::string& key, const std::string& value) {
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    entries_[FullKey(section, key)].push_back(value);
    save_();
}

void ConfigFile::RemoveKey(const std::string& section, const std::string& key) {
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    entries_.erase(FullKey(section, key));
    save_();
}

void ConfigFile::load_() {
    std::ifstream in(fileName_);
    if (!in) {
        in.open(fileName_ + ".tmp");
    }
    if (!in) {
        LogErr("Cannot load configuration file " + fileName_);
        return;
    }
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            LogNotice("Invalid configuration file line: " + line);
            continue;
        }
        entries_[Trim(line.substr(0, equals))].push_back(Trim(line.substr(equals + 1)));
    }
}

void ConfigFile::save_() {
    const std::string tmpName = fileName_ + ".tmp";
    std::string content;
    for (const auto& entry : entries_) {
        for (const auto& value : entry.second) {
            content += entry.first + "=" + value + "\n";
        }
    }
    // The file holds the agent's private key and secrets: owner-only from its first byte.
    if (!WriteFileOwnerOnly(tmpName, content)) {
        // Tell a file that cannot be created apart from one that could not be written whole.
        if (!boost::filesystem::is_regular_file(tmpName)) {
            LogErr("Cannot open configuration file " + fileName_);
            return;
        }
        LogErr("Cannot save configuration file " + fileName_);
    }
    boost::system::error_code ec;
    if (!fs::remove(fileName_, ec) || ec) {
        if (!ec) {
            ec = boost::system::error_code(ENOENT, boost::system::system_category());
        }
        LogErr("Cannot remove old config file: " + ec.message());
    }
    fs::rename(tmpName, fileName_, ec);
    if (ec) {
        LogErr("Cannot move temporary file to config file: " + ec.message());
    }
}

ConfigFileSection::ConfigFileSection(std::shared_ptr<ConfigFile> file, std::string section)
    : file_(std::move(file)), section_(std::move(section)) {}

std::string ConfigFileSection::GetValue(const std::string& key) const {
    return file_->GetValue(section_, key);
}

std::vector<std::string> ConfigFileSection::GetValues(const std::string& key) const {
    return file_->GetValues(section_, key);
}

std::vector<std::string> ConfigFileSection::GetKeys(const std::string& prefix) const {
    return file_->GetKeys(section_, prefix);
}

void ConfigFileSection::SetValue(const std::string& key, const std::string& value) {
    file_->SetValue(section_, key, value);
}

void ConfigFileSection::AddValue(const std::string& key, const std::string& value) {
    file_->AddValue(section_, key, value);
}

void ConfigFileSection::RemoveKey(const std::string& key) {
    file_->RemoveKey(section_, key);
}

}  // namespace Fenlo
