#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Fenlo {

class ConfigFileSection;

// Changes to one section that are applied together and written in one save, so that a crash
// never leaves some of them on disk without the others.
class ConfigChanges {
public:
    ConfigChanges& Set(const std::string& key, const std::string& value);
    ConfigChanges& Add(const std::string& key, const std::string& value);
    ConfigChanges& Remove(const std::string& key);
    bool Empty() const { return changes_.empty(); }

private:
    friend class ConfigFile;
    enum class Kind { Set, Add, Remove };
    struct Change {
        Kind kind;
        std::string key;
        std::string value;
    };
    std::vector<Change> changes_;
};

// The flat key=value file "fenlo.conf". Every change is written back whole before the changing
// call returns, by replacing the file atomically through "<name>.tmp". Keys and values that would
// break the line format (line breaks, NUL; "=" or surrounding blanks in keys) are refused, so that
// no value, wherever it came from, can add lines of its own. Changing calls return false when the
// change was refused or could not be saved; a change that was not refused stays in memory either way.
class ConfigFile : public std::enable_shared_from_this<ConfigFile> {
public:
    static std::shared_ptr<ConfigFile> Create(const std::string& fileName);

    std::shared_ptr<ConfigFileSection> GetSection(const std::string& section);

    std::string GetValue(const std::string& section, const std::string& key) const;
    std::vector<std::string> GetValues(const std::string& section, const std::string& key) const;
    std::vector<std::string> GetKeys(const std::string& section, const std::string& prefix) const;
    bool SetValue(const std::string& section, const std::string& key, const std::string& value);
    bool AddValue(const std::string& section, const std::string& key, const std::string& value);
    bool RemoveKey(const std::string& section, const std::string& key);
    bool Apply(const std::string& section, const ConfigChanges& changes);

    const std::string& GetFileName() const { return fileName_; }

private:
    explicit ConfigFile(const std::string& fileName);
    void load_();
    bool save_();

    std::string fileName_;
    std::map<std::string, std::vector<std::string>> entries_;
    mutable boost::shared_mutex lock_;
};

// A view that prefixes its section name to every key; it holds no values of its own.
class ConfigFileSection {
public:
    ConfigFileSection(std::shared_ptr<ConfigFile> file, std::string section);

    std::string GetValue(const std::string& key) const;
    std::vector<std::string> GetValues(const std::string& key) const;
    std::vector<std::string> GetKeys(const std::string& prefix) const;
    bool SetValue(const std::string& key, const std::string& value);
    bool AddValue(const std::string& key, const std::string& value);
    bool RemoveKey(const std::string& key);
    bool Apply(const ConfigChanges& changes);

    const std::string& GetSectionName() const { return section_; }

private:
    std::shared_ptr<ConfigFile> file_;
    std::string section_;
};

}  // namespace Fenlo
