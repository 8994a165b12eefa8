/*
 * Holds settings in memory as "section.key" entries, each with a list of values, and mirrors them
 * to a file of key=value lines. The constructor loads the file, and lookups then read memory under
 * a shared lock. Every change goes through ConfigFile::Apply, which checks the whole batch, alters
 * the entries under the exclusive lock and saves before it returns. ConfigChanges only collects
 * such a batch, and ConfigFileSection forwards its calls with a fixed section name.
 */
#include "configfile.h"

#include <boost/thread/locks.hpp>
#include <fstream>

#include "fileutil.h"
#include "logger.h"
#include "stringhelpers.h"

namespace Fenlo {
namespace {

// Sections exist only as this prefix. Section "a" with key "b.c" and section "a.b" with key "c"
// name the same entry, "a.b.c".
std::string FullKey(const std::string& section, const std::string& key) {
    return section + "." + key;
}

bool BreaksALine(const std::string& text) {
    // The length 3 is given because the NUL would otherwise end the literal and not be searched
    // for.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Why a key or value cannot be stored as one line that reads back the same; empty when it can.
std::string Unstorable(const std::string& section, const std::string& key, const std::string* value) {
    const std::string fullKey = FullKey(section, key);
    // Mirrors how load_ reads a line: it splits at the first "=", trims the key and skips lines
    // that start with "#" or ";". The empty checks come before fullKey[0] is looked at. This
    // refusal leaves the key out of its text, as the key may contain line breaks.
    if (BreaksALine(fullKey) || fullKey.find('=') != std::string::npos || Trim(key) != key ||
        Trim(section) != section || key.empty() || section.empty() || fullKey[0] == '#' ||
        fullKey[0] == ';') {
        return "Refusing an invalid configuration key";
    }
    if (value != nullptr && BreaksALine(*value)) {
        return "Refusing a line break in the value of configuration key " + fullKey;
    }
    return {};
}

}  // namespace

ConfigChanges& ConfigChanges::Set(const std::string& key, const std::string& value) {
    // Nothing is checked here; a bad key or value is refused only when the batch is applied.
    changes_.push_back({Kind::Set, key, value});
    return *this;
}

ConfigChanges& ConfigChanges::Add(const std::string& key, const std::string& value) {
    changes_.push_back({Kind::Add, key, value});
    return *this;
}

ConfigChanges& ConfigChanges::Remove(const std::string& key) {
    changes_.push_back({Kind::Remove, key, std::string()});
    return *this;
}

std::shared_ptr<ConfigFile> ConfigFile::Create(const std::string& fileName) {
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr because GetSection calls shared_from_this.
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
    // A missing key and a key with an empty value both give an empty string; GetValues tells them
    // apart.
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
    // The map is sorted, so keys with a common prefix lie side by side. For section "s" and prefix
    // "ab", the entries "s.aa", "s.ab1", "s.abc" and "s.b" give "ab1" and "abc", and the loop ends
    // at "s.b". An empty prefix gives all keys of the section.
    for (auto it = entries_.lower_bound(wanted); it != entries_.end(); ++it) {
        if (it->first.compare(0, wanted.size(), wanted) != 0) {
            break;
        }
        keys.push_back(it->first.substr(sectionPrefix.size()));
    }
    return keys;
}

bool ConfigFile::SetValue(const std::string& section, const std::string& key, const std::string& value) {
    return Apply(section, ConfigChanges().Set(key, value));
}

bool ConfigFile::AddValue(const std::string& section, const std::string& key, const std::string& value) {
    return Apply(section, ConfigChanges().Add(key, value));
}

bool ConfigFile::RemoveKey(const std::string& section, const std::string& key) {
    return Apply(section, ConfigChanges().Remove(key));
}

bool ConfigFile::Apply(const std::string& section, const ConfigChanges& changes) {
    // All or nothing: one refused entry keeps the others out too.
    for (const auto& change : changes.changes_) {
        const std::string refusal = Unstorable(
            section, change.key, change.kind == ConfigChanges::Kind::Remove ? nullptr : &change.value);
        if (!refusal.empty()) {
            // The key is shown only when it is printable; a value never is.
            LogErr(refusal);
            return false;
        }
    }
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    // Changes take effect in the order they were collected. Add "a" then Add "b" on a new key
    // leaves {"a", "b"}, and a Set "c" after them leaves just {"c"}.
    for (const auto& change : changes.changes_) {
        const std::string fullKey = FullKey(section, change.key);
        switch (change.kind) {
            case ConfigChanges::Kind::Set:
                entries_[fullKey] = {change.value};
                break;
            case ConfigChanges::Kind::Add:
                entries_[fullKey].push_back(change.value);
                break;
            case ConfigChanges::Kind::Remove:
                entries_.erase(fullKey);
                break;
        }
    }
    // Saved while the exclusive lock is still held, so two saves cannot overlap and the file
    // matches one state of the entries.
    return save_();
}

void ConfigFile::load_() {
    std::ifstream in(fileName_);
    std::string loadedName = fileName_;
    if (!in) {
        // Left by a save that was interrupted between removing the file and renaming this one.
        loadedName = fileName_ + ".tmp";
        // A successful open clears the failed state left by the first attempt.
        in.open(loadedName);
    }
    // With neither file readable the object starts without entries and stays usable.
    if (!in) {
        LogErr("Cannot load configuration file " + fileName_);
        return;
    }
    std::string raw;
    size_t lineNumber = 0;
    while (std::getline(in, raw)) {
        ++lineNumber;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            // Never the line itself: a line that lost its "=" may be a key run into its secret.
            LogNotice("Invalid configuration file line: " + loadedName + " line " +
                      std::to_string(lineNumber) + " has no \"=\" (" + std::to_string(line.size()) +
                      " bytes, not shown)");
            continue;
        }
        // Only the first "=" splits, so "a.b=c=d" gives key "a.b" and value "c=d". A repeated key
        // adds to its list in file order, which is how several values of one key survive a save.
        entries_[Trim(line.substr(0, equals))].push_back(Trim(line.substr(equals + 1)));
    }
}

bool ConfigFile::save_() {
    // The caller must hold the exclusive lock. The file is rebuilt from the entries alone, in key
    // order, so comment lines skipped by load_ are not written back.
    std::string content;
    for (const auto& entry : entries_) {
        for (const auto& value : entry.second) {
            content += entry.first + "=" + value + "\n";
        }
    }
    // The file holds the agent's private key and secrets: owner-only from its first byte. A save
    // that cannot be completed leaves the file on disk as it was.
    const Result<> saved = ReplaceFileOwnerOnly(fileName_, content);
    if (!saved) {
        // The entries keep the change, so the next save that succeeds writes it too.
        LogErr("Cannot save configuration file " + fileName_ + ": " + saved.error());
        return false;
    }
    return true;
}

// Sharing ownership keeps the ConfigFile alive for as long as a section view of it exists.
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

bool ConfigFileSection::SetValue(const std::string& key, const std::string& value) {
    return file_->SetValue(section_, key, value);
}

bool ConfigFileSection::AddValue(const std::string& key, const std::string& value) {
    return file_->AddValue(section_, key, value);
}

bool ConfigFileSection::RemoveKey(const std::string& key) {
    return file_->RemoveKey(section_, key);
}

bool ConfigFileSection::Apply(const ConfigChanges& changes) {
    return file_->Apply(section_, changes);
}

}  // namespace Fenlo
