#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Fenlo {

class ConfigFileSection;

// The flat key=value file "fenlo.conf". Every change is written back whole, through "<name>.tmp",
// before the changing call returns.
class ConfigFile : public std::enable_shared_from_this<ConfigFile> {
public:
    static std::shared_ptr<ConfigFile> Create(const std::string& fileName);

    std::shared_ptr<ConfigFileSection> GetSection(const std::string& section);

    std::string GetValue(const std::string& section, const std::string& key) const;
    std::vector<std::string> GetValues(const std::string& section, const std::string& key) const;
    std::vector<std::string> GetKeys(const std::string& section, const std::string& prefix) const;
    void SetValue(const std::string& section, const std::string& key, const std::string& value);
    void AddValue(const std::string& section, const std::string& key, const std::string& value);
    void RemoveKey(const std::string& section, const std::string& key);

    const std::string& GetFileName() const { return fileName_; }

private:
    explicit ConfigFile(const std::string& fileName);
    void load_();
    void save_();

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
    void SetValue(const std::string& key, const std::string& value);
    void AddValue(const std::string& key, const std::string& value);
    void RemoveKey(const std::string& key);

    const std::string& GetSectionName() const { return section_; }

private:
    std::shared_ptr<ConfigFile> file_;
    std::string section_;
};

}  // namespace Fenlo
