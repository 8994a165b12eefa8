/*
 * Runs OpenVPN from a downloaded profile as a state machine. Commands and events change the state
 * under a mutex, and the monitor thread wakes up and carries out the step that belongs to the new
 * state. A normal round asks for the profile, filters it, points stunnel remotes at local ports,
 * starts stunnel if needed, and then starts a worker thread that sees one OpenVPN process through
 * to its end. The state the worker finds on its way out decides between another round and staying
 * idle. The version query at the end works apart from all this.
 */
#include "openvpnmon.h"

#include <algorithm>
// Boost 1.74's process headers use these without including them.
#include <dirent.h>

#include <memory>

#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "application.h"
#include "externalprogram.h"
#include "fileupdate.h"
#include "fileutil.h"
#include "logger.h"
#include "openvpnoptions.h"
#include "proxymanager.h"
#include "statusboard.h"
#include "stringhelpers.h"
#include "stunnelmon.h"

namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

namespace Fenlo {

const char* const OpenVpnMonitor::kSectionName = "cirrane.fenlo.openvpn";

namespace {

// A relative path: the profile is read here, replaced by its filtered form and then handed to
// OpenVPN under the same name, so the agent and OpenVPN must share a working directory.
const char* const kProfileFile = "client.ovpn";
const char* const kManagementHost = "127.0.0.1";
// Exists while an OpenVPN run lasts: runOnce writes it before the start and removes it afterwards,
// also when the start fails.
const char* const kManagementPasswordFile = "openvpn-management.pw";
// The first stunnel remote's local port; further ones take the ports after it.
const uint16_t kStunnelLocalPort = 1194;
// Together with the first port this bounds the local ports in use: 16 remotes take 1194 to 1209.
const size_t kMaxStunnelRemotes = 16;
// The longest the monitor thread sleeps between checks. A passed deadline or a failed management
// client wakes nobody, so they are noticed up to this much later.
const std::chrono::seconds kIdleWait{1};
// The step in which awaitExitOrKill looks whether OpenVPN is gone; it also divides the grace
// period into a number of polls.
const std::chrono::milliseconds kGracePoll{100};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holds for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A final newline adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A carriage return stays at the end of its line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Starts with a colon so that it can be appended straight to a message, as in "Terminate OpenVPN
// failed: No such process (3)".
std::string ErrnoText(const std::error_code& ec) {
    return ": " + ec.message() + " (" + std::to_string(ec.value()) + ")";
}

// A non-empty value counts as set, even "0". This differs from allow_scripts, which has to be
// exactly "1".
bool ConfigIsSet(const ConfigFileSection& section, const std::string& key) {
    return !section.GetValue(key).empty();
}

// OpenVPN reads a profile with a line buffer of 256 bytes and parses a longer line in pieces, so
// such a line could mean something else to OpenVPN than here.
const size_t kMaxProfileLine = 254;

// The cast keeps std::isspace defined for bytes above 127, which may well occur in a downloaded
// profile.
bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Splits a line into words as OpenVPN does: blanks separate, double quotes group (a backslash
// escapes a backslash, a quote or a blank), single quotes group literally, and # or ; where a word
// would begin ends the line. False for a line OpenVPN refuses (bad escape, open quote).
bool SplitOptionLine(const std::string& line, std::vector<std::string>& words) {
    // Between means no word is open. The other three say how the open word began, and so what ends
    // it: a blank, a double quote or a single quote. For example, remote "my host" 1194 # x gives
    // the three words remote, my host and 1194.
    enum { Between, Plain, Double, Single } state = Between;
    bool escaped = false;
    std::string word;
    words.clear();
    // Runs one step past the end with a zero character, so that a plain word at the end of the
    // line is closed by the same code as one followed by a blank.
    for (size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : '\0';
        const bool end = c == '\0';
        // The backslash itself is not output; it only marks the next character. Within single
        // quotes it is an ordinary character. At the very end of a plain word it leaves the word
        // open, so the line is refused.
        if (!escaped && c == '\\' && state != Single) {
            escaped = true;
            continue;
        }
        char out = 0;
        bool done = false;
        if (state == Between) {
            if (!end && !IsBlank(c)) {
                if (c == '#' || c == ';') {
                    break;
                }
                if (!escaped && c == '"') {
                    state = Double;
                } else if (!escaped && c == '\'') {
                    state = Single;
                } else {
                    out = c;
                    state = Plain;
                }
            }
        } else if (state == Plain) {
            if (!escaped && (end || IsBlank(c))) {
                done = true;
            } else {
                out = c;
            }
        } else if (state == Double) {
            if (!escaped && c == '"') {
                done = true;
            } else {
                out = c;
            }
        } else if (c == '\'') {
            done = true;
        } else {
            out = c;
        }
        // A backslash may stand before a backslash, a double quote or a blank. So C:\temp is
        // refused because of the t after the backslash, while C:\\temp reads as C:\temp.
        if (escaped && out != 0 && !(out == '\\' || out == '"' || IsBlank(out))) {
            return false;
        }
        escaped = false;
        if (out != 0) {
            word += out;
        }
        if (done) {
            // Also reached with an empty word, so "" counts as an argument and keeps the later
            // words at their positions.
            words.push_back(word);
            word.clear();
            state = Between;
        }
        if (end) {
            break;
        }
    }
    // In another state a quote or a word is still open at the end. A comment leaves the loop
    // early, but only from Between, so it passes.
    return state == Between;
}

std::string WithoutDoubleDash(std::string word) {
    // Takes off one pair of dashes and leaves a bare "--" alone, so the result of a non-empty word
    // is never empty.
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
        word.erase(0, 2);
    }
    return word;
}

// The index of the word naming the option a line sets, once OpenVPN has taken off a leading "--"
// and a "setenv opt" prefix (which only turns an unknown option into a warning).
size_t OptionIndex(const std::vector<std::string>& words) {
    // With "setenv opt NAME ..." the name is word 2. The size check guarantees that this word
    // exists; a plain "setenv opt" has none and is treated as the setenv option itself.
    return words.size() > 2 && WithoutDoubleDash(words[0]) == "setenv" && words[1] == "opt" ? 2 : 0;
}

// The name of the inline block a line opens ("<ca>" gives "ca"), else empty.
std::string BlockName(const std::vector<std::string>& words) {
    // The tag has to be the whole line: "<ca> x" splits into two words and goes through the
    // ordinary option checks instead.
    if (words.size() != 1) {
        return std::string();
    }
    const std::string word = WithoutDoubleDash(words[0]);
    if (word.size() < 3 || word.front() != '<' || word.back() != '>') {
        return std::string();
    }
    return word.substr(1, word.size() - 2);
}

// Filters one profile. The object is shared by the top level and the <connection> blocks, which
// filter() enters by recursion, so stunnel services are numbered and remotes are counted across
// the whole profile. It writes into the caller's result by reference, which must outlive it.
struct ProfileFilter {
    bool allowScripts;
    PreparedProfile& result;
    std::vector<StunnelService> services;

    // The two lists run in parallel: checkConfigFileForStunnel reads both with one index, so
    // nothing may be added to just one of them.
    void drop(const std::string& name, const std::string& reason) {
        result.dropped.push_back(name);
        result.droppedReasons.push_back(reason);
    }

    // Empty when the option may stay, else why not.
    std::string refusal(const std::string& name, const std::vector<std::string>& words, bool inlined) {
        // Counts the words after the option name. "setenv opt http-proxy HOST 80 stdin" has 6
        // words and index 2, which leaves 6 - 1 - 2 = 3 arguments, the third at words[index + 3].
        const size_t index = OptionIndex(words);
        const size_t arguments = words.size() - 1 - index;
        // Variables that only relax the parser or go to the server as peer info, not to programs.
        if (name == "setenv" && index == 0 && arguments > 0 &&
            (words[1] == "FORWARD_COMPATIBLE" || words[1].compare(0, 3, "UV_") == 0)) {
            return std::string();
        }
        // The table is a list of what may pass: an option without a rule is refused, so one that a
        // newer OpenVPN adds stays out until it gets a rule.
        const ProfileOptionRule* rule = FindProfileOptionRule(name);
        if (rule == nullptr) {
            return "it is not among the options a downloaded profile may set";
        }
        switch (rule->use) {
            case ProfileOptionUse::Scripts:
                // This returns either way, so the argument checks after the switch do not apply to
                // options of this kind.
                return allowScripts ? std::string() : "it runs programs or writes files (see allow_scripts)";
            case ProfileOptionUse::Dropped:
                return rule->reason;
            case ProfileOptionUse::InlineOnly:
                // An option of this kind without an argument names no file and may stay, as may
                // the block form, which filterBlock passes with inlined set.
                if (!inlined && arguments > 0) {
                    return "it names a file; only its inline form may be used";
                }
                return std::string();
            case ProfileOptionUse::Allowed:
                // Leaves the switch for the checks below, which look at the arguments of a few
                // options that are otherwise allowed.
                break;
        }
        // The third argument of the proxy options may name a file of credentials to send.
        const std::string third = arguments > 2 ? words[index + 3] : std::string("stdin");
        // A missing third argument reads as "stdin" above and so passes. The two auto forms are
        // accepted for http-proxy alone; a socks-proxy line with "auto" there is taken to name a
        // file.
        if ((name == "http-proxy" && third != "stdin" && third != "auto" && third != "auto-nct") ||
            (name == "socks-proxy" && third != "stdin")) {
            return "it names a credentials file";
        }
        // Windows names an adapter with it; elsewhere it is a device file OpenVPN opens.
        if (name == "dev-node" && arguments > 0 &&
            words[index + 1].find_first_of("/\\") != std::string::npos) {
            return "it names a device file; only an adapter name may be used";
        }
        return std::string();
    }

    // The stunnel rewrite of an option line, read as OpenVPN reads it; true when the line was
    // handled here (written pointed at the local stunnel, or dropped).
    bool stunnelLine(const std::string& line, const std::vector<std::string>& words,
                     std::ostringstream& out) {
        // Takes on a line when its option is remote, its last word is stunnel in upper or lower
        // case, and there are at least three words from the option on. Other lines give false and
        // go on to refusal().
        const size_t index = OptionIndex(words);
        if (Lower(WithoutDoubleDash(words[index])) != "remote" || words.size() - index < 3 ||
            Lower(words.back()) != "stunnel") {
            return false;
        }
        const std::string quoted = "\"" + line + "\"";
        // Exactly four words are wanted. "remote HOST stunnel" has three and is dropped here,
        // since OpenVPN would otherwise take stunnel for the port.
        if (words.size() - index != 4) {
            drop("remote", quoted + " is no stunnel remote (remote HOST PORT stunnel)");
            return true;
        }
        const std::string host = Lower(words[index + 1]);
        const std::string& portText = words[index + 2];
        unsigned long port = 0;
        // Five digits at most keep std::stoul from throwing or overflowing. Text that is no number
        // leaves the port at 0, so the range check below catches it along with 0 itself and values
        // such as 70000.
        if (portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos &&
            !portText.empty()) {
            port = std::stoul(portText);
        }
        if (port == 0 || port > 65535) {
            drop("remote", quoted + " has an invalid port for stunnel");
            return true;
        }
        // The host goes into stunnel's configuration, so it may hold nothing but a name or address.
        if (host.empty() ||
            host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_:") != std::string::npos) {
            drop("remote", quoted + " names a host stunnel cannot connect to");
            return true;
        }
        const StunnelService* service = nullptr;
        // Remotes with the same host and port share one stunnel service and so one local port. The
        // host is in lower case by now, so spelling does not make a second one.
        for (const StunnelService& s : services) {
            if (s.connectHost == host && s.connectPort == port) {
                service = &s;
            }
        }
        if (service == nullptr) {
            // Checked only for a new target: a repeated remote still gets its line when all the
            // places are taken.
            if (services.size() == kMaxStunnelRemotes) {
                drop("remote", quoted + " is one stunnel remote too many (at most " +
                                   std::to_string(kMaxStunnelRemotes) + ")");
                return true;
            }
            StunnelService added;
            // The first keeps the name and port older agents used.
            added.name = services.empty() ? "openvpn" : "openvpn-" + std::to_string(services.size() + 1);
            // The size is taken before the new service is added, so the second service is
            // "openvpn-2" on port 1194 + 1 = 1195.
            added.acceptPort = static_cast<uint16_t>(kStunnelLocalPort + services.size());
            added.connectHost = host;
            added.connectPort = static_cast<uint16_t>(port);
            services.push_back(added);
            // Taken after push_back, which may move the elements. The pointer is used just below
            // and must not be kept, as the next added service may invalidate it.
            service = &services.back();
        }
        // Has to be set here because filter() skips its own check for remote once this method has
        // handled the line.
        result.hasRemote = true;
        // The line is written anew, so a leading "--" or "setenv opt" and the word stunnel, which
        // OpenVPN does not know, disappear.
        out << "remote localhost " << service->acceptPort << "\n";
        return true;
    }

    // Decides line by line, in an order that matters: lines OpenVPN would read differently go
    // first, then blocks, whose contents must not be taken for options, then comments, stunnel
    // remotes and ordinary options. A line is copied only once it has passed all of these.
    void filter(const std::vector<std::string>& lines, std::ostringstream& out) {
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string line = Trim(lines[i]);
            if (line.empty()) {
                out << "\n";
                continue;
            }
            // Measured before trimming, because leading blanks take up room in OpenVPN's line
            // buffer as well.
            if (lines[i].size() > kMaxProfileLine) {
                // Names the dropped line in the log by its first word, cut at 32 characters.
                // Without a blank find_first_of gives npos, and the minimum is then 32.
                drop(line.substr(0, std::min<size_t>(line.find_first_of(" \t"), 32)),
                     "the line is longer than OpenVPN reads at once");
                continue;
            }
            std::vector<std::string> words;
            if (!SplitOptionLine(line, words)) {
                drop(line.substr(0, std::min<size_t>(line.find_first_of(" \t"), 32)),
                     "OpenVPN could not read the line");
                continue;
            }
            const std::string block = BlockName(words);
            if (!block.empty()) {
                // Jumps to the closing tag, and the loop's increment steps past it. For a block
                // without an end the result is lines.size(), which ends the loop.
                i = filterBlock(block, lines, i, out);
                continue;
            }
            if (words.empty()) {
                out << line << "\n";  // a comment
                continue;
            }
            if (stunnelLine(line, words, out)) {
                continue;
            }
            const std::string name = WithoutDoubleDash(words[OptionIndex(words)]);
            const std::string reason = refusal(name, words, false);
            if (!reason.empty()) {
                drop(name, reason);
                continue;
            }
            // Set only after refusal() let the option pass. A remote inside a <connection> block
            // counts too, as the recursion comes through here.
            result.hasRemote = result.hasRemote || name == "remote";
            // Copies the line as it was instead of joining the words, so quotes and escapes reach
            // OpenVPN unchanged.
            out << line << "\n";
        }
    }

    // Handles the block that line `open` opens; returns the index of its last line.
    size_t filterBlock(const std::string& name, const std::vector<std::string>& lines, size_t open,
                       std::ostringstream& out) {
        // OpenVPN ends a block at the first line that starts with the closing tag, nesting or not.
        const std::string closing = "</" + name + ">";
        size_t close = open + 1;
        while (close < lines.size()) {
            const std::string& raw = lines[close];
            const size_t start = raw.find_first_not_of(" \t\r\n\v\f");
            if (start != std::string::npos && raw.compare(start, closing.size(), closing) == 0) {
                break;
            }
            ++close;
        }
        // Without an end tag the rest of the profile belongs to the block, so it is dropped
        // together with it and no later line is read as an option.
        if (close == lines.size()) {
            drop("<" + name + ">", "the block has no end tag");
            return close;
        }
        // Holds the lines strictly between the two tags, and may be empty.
        const std::vector<std::string> body(lines.begin() + open + 1, lines.begin() + close);
        // This block holds options rather than data, so its lines pass the same checks as the top
        // level. The recursion ends because the body is always shorter than the lines it came
        // from.
        if (name == "connection") {
            out << "<connection>\n";
            filter(body, out);
            out << "</connection>\n";
            return close;
        }
        // Gives the block one made-up argument, so that it is judged by the rule of the option it
        // stands for. Blocks whose option runs programs or is ruled out are therefore refused like
        // their one-line form.
        const std::string reason = refusal(name, {name, "[inline]"}, true);
        if (!reason.empty()) {
            drop("<" + name + ">", reason);
            return close;
        }
        out << "<" << name << ">\n";
        for (const std::string& line : body) {
            if (line.size() > kMaxProfileLine) {
                // Only the overlong line is left out; the block and its other lines stay.
                drop("<" + name + ">", "the line is longer than OpenVPN reads at once");
                continue;
            }
            out << Trim(line) << "\n";
        }
        out << closing << "\n";
        return close;
    }
};

}  // namespace

// Turns the downloaded text into what OpenVPN may be given, without touching a file. The cuts for
// zero bytes and the byte order mark come first, so that the filter judges the same text that
// OpenVPN will read.
PreparedProfile PrepareProfile(const std::string& profile, bool allowScripts) {
    PreparedProfile result;
    std::vector<std::string> lines = SplitLines(profile);
    for (std::string& line : lines) {
        // OpenVPN reads a line only up to a zero byte.
        line.erase(std::min(line.size(), line.find('\0')));
    }
    if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0) {
        lines[0].erase(0, 3);  // a byte order mark, which OpenVPN skips too
    }
    ProfileFilter filter{allowScripts, result, {}};
    std::ostringstream out;
    filter.filter(lines, out);
    result.text = out.str();
    // Copied only after filtering, since the filter collects the services in a list of its own.
    result.stunnelServices = filter.services;
    result.needsStunnel = !result.stunnelServices.empty();
    return result;
}

// "OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL ..." gives "2.6.3". An empty line, or one that starts
// with another word, gives an empty string.
std::string OpenVpnVersionFromFirstLine(const std::string& line) {
    std::istringstream words(line);
    std::string name, version;
    words >> name >> version;
    return name == "OpenVPN" ? version : std::string();
}

std::string OpenVpnStartText(const std::string& line) {
    // The blank in front means that something, such as the log time, must precede the name. "TIME
    // OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL" gives "OpenVPN 2.6.3 x86_64-pc-linux-gnu"; a line
    // that begins with OpenVPN gives an empty string.
    const size_t p = line.find(" OpenVPN ");
    if (p == std::string::npos) {
        return std::string();
    }
    // The word OpenVPN, the version and the platform: up to the second blank from the version on.
    size_t end = line.find(' ', p + 9);
    if (end != std::string::npos) {
        end = line.find(' ', end + 1);
    }
    return line.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
}

// The state shared by three parties: callers of the public methods, the monitor thread in
// mainThread and the worker thread in runOnce. mainMutex guards the state and the times,
// processMutex the child process and stunnelMutex the stunnel object. Where two are needed,
// mainMutex is taken first; the opposite order could deadlock.
class OpenVpnMonitorPriv {
public:
    OpenVpnMonitorPriv(OpenVpnMonitor* owner, ConfigFileSection s, std::shared_ptr<ProxyManager> p,
                       OpenVpnMonitor::Timing t, OpenVpnMonitor::Outlet o)
        : self(owner),
          section(std::move(s)),
          proxy(std::move(p)),
          timing(t),
          outlet(std::move(o)),
          random(std::random_device()()),
          manIface(proxy, outlet.event) {}

    OpenVpnMonitor* self;
    ConfigFileSection section;
    std::shared_ptr<ProxyManager> proxy;
    OpenVpnMonitor::Timing timing;
    OpenVpnMonitor::Outlet outlet;
    // The generator is not thread-safe by itself; connectTimeout and retryWait draw from it with
    // mainMutex held.
    std::mt19937 random;

    std::thread monitorThread;
    // Stays joinable after runOnce has returned, so joinable means "started and not yet joined",
    // not "OpenVPN is running".
    std::thread workerThread;
    // Initialised from proxy and outlet, so it must be declared after both.
    OpenVpnManIfaceMonitor manIface;
    // Read and written under mainMutex. The monitor and worker threads also assign it directly,
    // without setState.
    int32_t state = OpenVpnMonitor::WaitingForStartCommand;
    // Whether the current profile has been connected once. It selects the time-out in
    // connectTimeout and is reset when a new profile arrives.
    bool connectedWithConfig = false;
    // The minimum stands for "no attempt is being timed". Both times are set and cleared together,
    // and mainThread looks at this one alone to decide whether to supervise.
    Clock::time_point connectStart = Clock::time_point::min();
    Clock::time_point connectDeadline = Clock::time_point::min();
    // Not before this may OpenVPN be started again after it ended by itself.
    Clock::time_point restartNotBefore = Clock::time_point::min();
    // Until then stunnel may take to report a successful configuration.
    Clock::time_point stunnelDeadline = Clock::time_point::max();
    mutable std::mutex mainMutex;
    // Only the monitor thread waits on it. Code that changes the state from another thread has to
    // notify, or the change waits for the idle time to run out.
    std::condition_variable wake;
    // Set while an OpenVPN process exists that has not been reaped. awaitExitOrKill takes null as
    // the sign that it is gone.
    std::shared_ptr<bp::child> process;
    std::mutex processMutex;
    // Replaced for each profile that needs stunnel. endStunnel ends its thread but keeps the
    // object.
    std::shared_ptr<StunnelMonitor> stunnel;
    std::mutex stunnelMutex;
    // Why the downloaded profile cannot be used; empty when it can.
    std::string profileProblem;

    // Often called with mainMutex held, so the sink has to queue the event: one that called
    // ProcessEvent directly would lock the same mutex twice and hang.
    void emit(const std::string& event, const std::vector<std::string>& args = {}) {
        outlet.event("openvpn", event, args);
    }
    // To be called with mainMutex held. It also publishes the status text and wakes the monitor
    // thread, which then carries out the new state.
    void setState(int32_t next) {
        state = next;
        SetOperatorStatus("vpn", OpenVpnMonitor::StatusText(next));
        wake.notify_all();
    }
    bool disabled() const { return ConfigIsSet(section, "disabled"); }
    bool allowScripts() const { return section.GetValue("allow_scripts") == "1"; }
    std::chrono::milliseconds connectTimeout();
    std::chrono::milliseconds retryWait();
    // Starts timing an attempt. The deadline is drawn once, so a random part of the time-out does
    // not change while the attempt runs.
    void armDeadline() {
        connectStart = Clock::now();
        connectDeadline = connectStart + connectTimeout();
    }
    void clearTimes() {
        connectStart = Clock::time_point::min();
        connectDeadline = Clock::time_point::min();
    }
    // Stops here for good: nothing can make this run work, so the operator has to act.
    void giveUp(const std::string& reason) {
        LogErr(reason);
        emit("openvpnerror", {reason});
        // Takes stunnelMutex, so a caller that holds it has to release it first. mainMutex, on the
        // other hand, must be held for the state change.
        endStunnel();
        clearTimes();
        setState(OpenVpnMonitor::WaitingForStartCommand);
    }

    void start();
    void stop();
    void mainThread(bool autoConnect);
    bool superviseTimeout(std::unique_lock<std::mutex>& lock);
    // stunnel never reported ready (port taken, a proxy it cannot use): ends it and starts again.
    void stunnelNotReady() {
        const std::string reason = "stunnel did not report a successful configuration within " +
                                   std::to_string((timing.stunnelReadyTimeout.count() + 999) / 1000) +
                                   " seconds";
        LogErr(reason);
        emit("openvpnerror", {reason});
        endStunnel();
        // Disarms the check in mainThread until the next profile starts stunnel and sets a new
        // deadline.
        stunnelDeadline = Clock::time_point::max();
        // The step for NeedConfig sees this time and waits for it before it asks for the profile
        // again.
        restartNotBefore = Clock::now() + timing.restartDelay;
        setState(OpenVpnMonitor::NeedConfig);
    }
    void awaitExitOrKill();
    void killProcess();
    bool checkConfigFileForStunnel();
    void runOnce();
    void endStunnel() {
        // The worker and the monitor thread may both come here for the same stop; the mutex makes
        // them take turns.
        std::lock_guard<std::mutex> lock(stunnelMutex);
        if (stunnel) {
            stunnel->EndThread();
        }
    }
};

// A profile that has not connected yet gets the fixed first time-out. After that it is the known
// time-out plus a random part from 0 up to and including the spread, so a spread of 10 ms adds 0
// to 10 ms.
std::chrono::milliseconds OpenVpnMonitorPriv::connectTimeout() {
    if (!connectedWithConfig) {
        return timing.firstConnectTimeout;
    }
    const auto spread = timing.knownConnectSpread.count();
    return timing.knownConnectTimeout +
           std::chrono::milliseconds(spread > 0 ? random() % static_cast<uint64_t>(spread + 1) : 0);
}

std::chrono::milliseconds OpenVpnMonitorPriv::retryWait() {
    const auto jitter = timing.retryJitter.count();
    // Shifts a range that starts at 0 so that it is centred on 0: a jitter of 5 draws 0 to 10 and
    // subtracts 5, giving -5 to 5. Without jitter the division is skipped and the delay is exact.
    const int64_t offset =
        jitter > 0 ? static_cast<int64_t>(random() % static_cast<uint64_t>(2 * jitter + 1)) - jitter : 0;
    return timing.retryDelay + std::chrono::milliseconds(offset);
}

OpenVpnMonitor::OpenVpnMonitor(ConfigFileSection section, std::shared_ptr<ProxyManager> proxy, Timing timing,
                               Outlet outlet) {
    // The defaults go in before the private object is built, because its constructor already hands
    // outlet.event to the management interface monitor.
    if (!outlet.event) {
        outlet.event = [](const std::string& component, const std::string& event,
                          const std::vector<std::string>& args) {
            Application::Instance().ProcessEvent(component, event, args);
        };
    }
    if (!outlet.command) {
        outlet.command = [](const std::string& component, const std::string& command,
                            const std::string& data) {
            Application::Instance().ProcessCommand(component, command, data);
        };
    }
    d_.reset(new OpenVpnMonitorPriv(this, std::move(section), std::move(proxy), timing, std::move(outlet)));
}

OpenVpnMonitor::~OpenVpnMonitor() {
    // The monitor thread goes first, since on its way out it ends OpenVPN and joins the worker.
    // The join below is for a worker left behind when the monitor thread ended early: destroying a
    // joinable std::thread would terminate the program.
    if (d_->monitorThread.joinable()) {
        EndThread();
    }
    if (d_->workerThread.joinable()) {
        d_->workerThread.join();
    }
}

std::string OpenVpnMonitor::StateName(int32_t state) {
    // The position is the state's number, so the list must follow the order of the State enum,
    // with NeedToExit last.
    static const char* const names[] = {
        "WaitingForStartCommand", "NeedConfig",   "WaitingForConfig", "ConfigReceiveFailed", "ConfigReceived",
        "StartingStunnel",        "StunnelReady", "ReadyToStart",     "WaitingForStarted",   "Started",
        "NeedToRestart",          "NeedToStop",   "NeedToExit"};
    if (state < 0 || state > NeedToExit) {
        return "Unknown state: " + std::to_string(state);
    }
    return names[state];
}

OpenVpnMonitor::State OpenVpnMonitor::GetState() const {
    std::lock_guard<std::mutex> lock(d_->mainMutex);
    return static_cast<State>(d_->state);
}

void OpenVpnMonitor::ProcessCommand(const std::string& command, const std::string& data) {
    if (command == "connect") {
        d_->start();
    } else if (command == "disconnect") {
        d_->stop();
    } else if (command.compare(0, 12, "autoconnect ") == 0) {
        // 12 is the length of "autoconnect " with its blank. A bare "autoconnect" does not match
        // and goes to the base class.
        const std::string value = Trim(command.substr(12));
        std::string result = "ok";
        if (value == "on") {
            // Only stores the setting. It takes effect at the next "registered" event or
            // StartThread; it does not connect by itself.
            d_->section.SetValue("autoconnect", "1");
        } else if (value == "off") {
            d_->section.RemoveKey("autoconnect");
        } else {
            result = "invalid";
        }
        d_->emit("optset", {"autoconnect", value, result});
    } else {
        CommandListener::ProcessCommand(command, data);
    }
}

// Only moves the state; the monitor thread does the work. The call succeeds just from the idle
// state, so a second connect during a run changes nothing.
void OpenVpnMonitorPriv::start() {
    std::lock_guard<std::mutex> lock(mainMutex);
    if (state != OpenVpnMonitor::WaitingForStartCommand) {
        FENLO_LOG_DEBUG("Cannot start openvpn, already running");
    } else if (disabled()) {
        LogErr("OpenVPN is disabled and cannot be started");
        emit("openvpndisabled");
    } else {
        // A connect by command does not wait out a restart delay left over from an earlier run.
        restartNotBefore = Clock::time_point::min();
        setState(OpenVpnMonitor::NeedConfig);
    }
}

void OpenVpnMonitorPriv::stop() {
    std::lock_guard<std::mutex> lock(mainMutex);
    if (state == OpenVpnMonitor::WaitingForStartCommand) {
        FENLO_LOG_DEBUG("Cannot stop openvpn, not yet running");
    } else {
        // Returns at once. The monitor thread then signals OpenVPN, waits for it and ends stunnel.
        setState(OpenVpnMonitor::NeedToStop);
    }
}

void OpenVpnMonitor::ProcessEvent(const std::string& component, const std::string& event,
                                  const std::vector<std::string>& args) {
    // Runs on the thread that delivers the event. Most events count only in the state that waits
    // for them, so a late or repeated answer from an earlier round cannot push the current one
    // forward.
    std::lock_guard<std::mutex> lock(d_->mainMutex);
    const int32_t state = d_->state;
    const std::string stateName = StateName(state);
    if (component == "apiclient") {
        if (event == "registered") {
            if (state == WaitingForStartCommand && ConfigIsSet(d_->section, "autoconnect") &&
                !d_->disabled()) {
                d_->setState(NeedConfig);
            }
        } else if (event == "unregistered") {
            if (state != WaitingForStartCommand) {
                d_->setState(NeedToStop);
            }
        } else if (event == "openvpnconfigdownloaded") {
            if (state == WaitingForConfig) {
                d_->setState(ConfigReceived);
            } else {
                FENLO_LOG_DEBUG("Received OpenVPN config, but state is " + stateName);
            }
        } else if (event == "apiserverdeletedme") {
            if (state == WaitingForConfig) {
                // Goes back to idle instead of retrying, and a later "registered" event can start
                // the connection again if autoconnect is set.
                d_->setState(WaitingForStartCommand);
            }
        } else if (event == "apiprotocolexception") {
            // The arguments are the request's name first and the message third; the size is
            // checked before the third is read. This error means waiting for registration, so
            // unlike the failures below it is not retried on a timer.
            if (!args.empty() && args[0] == "downloadopenvpnconfig" && args.size() > 2 &&
                args[2] == "Not yet registered" && state == WaitingForConfig) {
                d_->setState(WaitingForStartCommand);
            }
        } else if (event == "apirequestexception" || event == "httprequestexception") {
            if (!args.empty() && args[0] == "downloadopenvpnconfig") {
                if (state == WaitingForConfig) {
                    FENLO_LOG_DEBUG("API server failed to download OpenVPN config");
                    // Leads to another download after the retry delay.
                    d_->setState(ConfigReceiveFailed);
                } else {
                    FENLO_LOG_DEBUG(
                        "API server failed to download OpenVPN config, but OpenVPN monitor wasn't waiting "
                        "for one "
                        "anyhow");
                }
            }
        }
    } else if (component == "proxymanager") {
        if (event == "proxychanged" && (state == WaitingForStarted || state == Started)) {
            // The proxy is given to OpenVPN on its command line, so a running OpenVPN has to be
            // started again to use the new one.
            d_->setState(NeedToRestart);
        }
    } else if (component == "stunnel") {
        if (event == "ready") {
            if (state == StartingStunnel) {
                d_->setState(StunnelReady);
            } else {
                FENLO_LOG_DEBUG("Received stunnel ready, but state is " + stateName);
            }
        }
    } else if (component == "openvpn") {
        if (event == "connected") {
            if (state == WaitingForStarted) {
                d_->setState(Started);
                // Stops the supervision of the attempt; without this the old deadline would end a
                // working connection.
                d_->clearTimes();
            } else {
                FENLO_LOG_DEBUG("Received connected event, but state is " + stateName);
            }
        } else if (event == "reconnecting") {
            if (state == WaitingForStarted || state == Started) {
                d_->setState(WaitingForStarted);
                // Armed only when no attempt is being timed, so repeated "reconnecting" events
                // cannot push the deadline further away.
                if (d_->connectStart == Clock::time_point::min()) {
                    d_->armDeadline();
                }
            } else {
                FENLO_LOG_DEBUG("Received reconnecting event, but state is " + stateName);
            }
        }
    }
}

std::string OpenVpnMonitor::StatusText(int32_t state) {
    // Everything between idle and connected, stopping included, is reported as connecting.
    if (state == WaitingForStartCommand || state == NeedToExit) {
        return "inactive";
    }
    return state == Started ? "connected" : "connecting";
}

std::string OpenVpnMonitor::GetStatus() {
    return StatusText(GetState());
}

std::string OpenVpnMonitor::GetHelp() {
    return "Manages the OpenVPN connection\n"
           "List of commands:\n"
           "connect              Sets up the vpn connection\n"
           "disconnect           Stops the vpn connection\n"
           "autoconnect on|off   Turns autoconnect on boot on or off\n"
           "List of statuses:\n"
           "inactive\n"
           "  Not connected, not connecting\n"
           "connecting\n"
           "  Setting up a VPN connection\n"
           "connected\n"
           "  VPN connection is active\n"
           "List of events:\n"
           "optset\n"
           "  Arguments: The option that was tried to set, the value it was\n"
           "    tried to set too, and ok or invalid\n"
           "  An option (e.g. autoconnect) was tried to set\n"
           "starting\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection is setting up\n"
           "connected\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection is active\n"
           "reconnecting\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection was lost and will be set up again\n"
           "stopping\n"
           "  Argument: (none)\n"
           "  The OpenVPN connection is shutting down\n"
           "openvpnerror\n"
           "  Argument: The reason\n"
           "  The OpenVPN connection cannot be set up as it is\n";
}

void OpenVpnMonitor::StartThread(bool registered) {
    // Also true for a thread that has returned but was not joined, so JoinThread or EndThread must
    // come before a new start.
    if (d_->monitorThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot start monitor thread, already running");
        return;
    }
    // When the agent is registered already, no "registered" event needs to come, so autoconnect is
    // decided here. Otherwise ProcessEvent starts the connection when that event arrives.
    const bool autoConnect = registered && !d_->disabled() && ConfigIsSet(d_->section, "autoconnect");
    {
        // Set before the thread runs, so that an early EndThread is not overwritten.
        std::lock_guard<std::mutex> lock(d_->mainMutex);
        d_->setState(autoConnect ? NeedConfig : WaitingForStartCommand);
    }
    d_->monitorThread = std::thread([this, autoConnect] { d_->mainThread(autoConnect); });
}

// Asks the monitor thread to leave and blocks until it has, which includes ending OpenVPN and
// stunnel. The mutex is held for the state change only, as the thread needs it to get to its end.
// It must not be called from the monitor thread itself, which would then wait for itself.
void OpenVpnMonitor::EndThread() {
    if (!d_->monitorThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d_->mainMutex);
        d_->setState(NeedToExit);
    }
    d_->monitorThread.join();
}

// Only waits and does not ask the thread to leave, so it may block for as long as the monitor
// runs.
void OpenVpnMonitor::JoinThread() {
    if (!d_->monitorThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    d_->monitorThread.join();
}

// Handles one state per round with mainMutex held. A case may set the state that follows, which
// the next round takes up at once because it differs from lastHandled. Anything slow, such as
// joining the worker or waiting for a retry, is only noted in the switch and done after the mutex
// is released.
void OpenVpnMonitorPriv::mainThread(bool autoConnect) {
    using S = OpenVpnMonitor;
    std::unique_lock<std::mutex> lock(mainMutex);
    int32_t lastHandled = S::WaitingForStartCommand;
    FENLO_LOG_DEBUG(std::string("Starting thread (auto_connect=") + (autoConnect ? "true" : "false") + ")");
    try {
        for (;;) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            // Sleeps only when there is nothing new, so a change made while the mutex was free is
            // not slept over. A wake-up without cause does no harm, as the state is compared again
            // below.
            if (state == lastHandled) {
                wake.wait_for(lock, kIdleWait);
            }
            if (connectStart != Clock::time_point::min() && superviseTimeout(lock)) {
                continue;
            }
            if (state == S::StartingStunnel && Clock::now() >= stunnelDeadline) {
                stunnelNotReady();
                continue;
            }
            if (state == lastHandled) {
                continue;
            }
            FENLO_LOG_DEBUG("State: " + S::StateName(state));
            lastHandled = state;
            bool joinWorker = false;
            std::chrono::milliseconds wait{0};
            switch (state) {
                case S::WaitingForStartCommand:
                    clearTimes();
                    break;
                case S::NeedConfig: {
                    const auto now = Clock::now();
                    if (restartNotBefore > now) {
                        // Cut to whole milliseconds for the wait, and rounded up to seconds for
                        // the log, so 1500 ms reads as 2 seconds.
                        wait = std::chrono::duration_cast<std::chrono::milliseconds>(restartNotBefore - now);
                        LogNotice("Restarting OpenVPN in " + std::to_string((wait.count() + 999) / 1000) +
                                  " seconds");
                        // Cleared so that the second pass goes through. The cut to milliseconds
                        // could otherwise leave the time a fraction ahead and cause another wait.
                        restartNotBefore = Clock::time_point::min();
                        lastHandled = -1;  // handled again once the wait is over
                        break;
                    }
                    // The last worker has to be joined before a new one can be started. Doing so
                    // with mainMutex held is possible because a worker that ends by itself sets
                    // NeedConfig in its last use of that mutex.
                    if (workerThread.joinable()) {
                        workerThread.join();
                    }
                    emit("starting");
                    outlet.command("apiclient", "downloadopenvpnconfig", "");
                    // The answer comes back through ProcessEvent, which has to wait for mainMutex.
                    // It therefore finds this state even when it is very quick.
                    state = S::WaitingForConfig;
                    break;
                }
                // Nothing to do but wait: an event or a deadline moves these states on.
                case S::WaitingForConfig:
                case S::StartingStunnel:
                case S::WaitingForStarted:
                    break;
                case S::ConfigReceiveFailed:
                    wait = retryWait();
                    FENLO_LOG_DEBUG("Config receive failed... retrying in: " +
                                    std::to_string((wait.count() + 500) / 1000) + " seconds");
                    state = S::NeedConfig;
                    break;
                case S::ConfigReceived: {
                    // A new profile has not proven itself, so the time-out for a first connection
                    // applies again.
                    connectedWithConfig = false;
                    std::unique_lock<std::mutex> stunnelLock(stunnelMutex);
                    const bool needsStunnel = checkConfigFileForStunnel();
                    if (!profileProblem.empty()) {
                        stunnelLock.unlock();
                        LogErr(profileProblem);
                        emit("openvpnerror", {profileProblem});
                        // Treated like a failed download, so the profile is fetched again after
                        // the retry delay.
                        state = S::ConfigReceiveFailed;
                    } else if (!needsStunnel) {
                        state = S::ReadyToStart;
                    } else {
                        stunnel->StartThread();
                        if (stunnel->IsRunning()) {
                            // The "ready" event cannot get ahead of this line: ProcessEvent needs
                            // mainMutex, which is held here. A wait without an answer is ended by
                            // the deadline set next.
                            state = S::StartingStunnel;
                            stunnelDeadline = Clock::now() + timing.stunnelReadyTimeout;
                        } else {
                            // giveUp ends stunnel and locks this same mutex, so holding on to it
                            // would deadlock.
                            stunnelLock.unlock();
                            giveUp("OpenVPN needs stunnel, which could not be started");
                        }
                    }
                    break;
                }
                case S::StunnelReady:
                    state = S::ReadyToStart;
                    break;
                case S::ReadyToStart:
                    // NeedConfig has joined the previous worker. Assigning to a thread object that
                    // is still joinable would terminate the program.
                    if (workerThread.joinable()) {
                        FENLO_LOG_DEBUG("Cannot start worker thread, already running");
                        return;
                    }
                    workerThread = std::thread([this] { runOnce(); });
                    // The worker may fail at once and call giveUp, but it waits for mainMutex
                    // first. This assignment therefore comes before the worker's own state change
                    // and cannot overwrite it.
                    state = S::WaitingForStarted;
                    // A deadline from an earlier start is kept, so an OpenVPN that keeps ending by
                    // itself does not gain fresh time with each restart.
                    if (connectStart == Clock::time_point::min()) {
                        armDeadline();
                    }
                    break;
                case S::Started:
                    if (!connectedWithConfig) {
                        connectedWithConfig = true;
                        FENLO_LOG_DEBUG(
                            "Successfully connected with the received OpenVPN configuration (switching "
                            "timeout)");
                    }
                    break;
                case S::NeedToRestart:
                case S::NeedToStop:
                case S::NeedToExit:
                    if (workerThread.joinable()) {
                        // A restart leaves the state as it is here; the worker sets NeedConfig
                        // once OpenVPN has ended.
                        manIface.cmd_signal("SIGTERM");
                        joinWorker = true;
                    }
                    if (state == S::NeedToStop) {
                        if (!joinWorker) {
                            endStunnel();  // OpenVPN never ran, so its exit will not end stunnel
                        }
                        // Set before the worker gets to look at the state, so it takes the exit
                        // for a wanted one and does not plan a restart.
                        state = S::WaitingForStartCommand;
                        emit("stopping");
                    }
                    break;
                default:
                    break;
            }
            // Asks which state this round handled, not the current one, which the case may have
            // changed already.
            const bool exiting = lastHandled == S::NeedToExit;
            // The worker needs mainMutex on its way out, so the mutex has to be free before it is
            // waited for.
            lock.unlock();
            if (joinWorker) {
                // An OpenVPN that ignores the signal must not hold up a stop or the agent's exit.
                awaitExitOrKill();
                workerThread.join();
                if (lastHandled == S::NeedToStop) {
                    // A worker that had ended by itself left stunnel running for the restart.
                    endStunnel();
                }
            }
            if (wait.count() > 0) {
                // A command or event that changes the state cuts the wait short.
                lock.lock();
                const int32_t waitingIn = state;
                // The condition compares states, so a notification that leaves the state as it was
                // does not cut the wait short.
                wake.wait_for(lock, wait, [&] { return state != waitingIn; });
                lock.unlock();
            }
            if (exiting) {
                endStunnel();
                FENLO_LOG_DEBUG("Finished thread");
                return;
            }
        }
    } catch (const std::exception& e) {
        // An exception ends the thread. The lock is released while the stack unwinds, so callers
        // of the other methods are not left hanging.
        LogErr(std::string("OpenVPN monitor thread: ") + e.what());
    } catch (...) {
        LogErr("OpenVPN monitor thread: unknown exception");
    }
}

// Runs with the main mutex held; returns true when it acted, with the mutex released.
bool OpenVpnMonitorPriv::superviseTimeout(std::unique_lock<std::mutex>& lock) {
    {
        std::unique_lock<std::mutex> processLock(processMutex);
        // With the management interface lost, no SIGTERM can be sent, so this goes straight to the
        // kill. A non-null process under its mutex has not been reaped, so its id still belongs to
        // this OpenVPN.
        if (manIface.HasFailed() && workerThread.joinable() && process) {
            LogNotice("OpenVPN management interface timeout");
            clearTimes();
            // Releases mainMutex but keeps processMutex, so the worker cannot reap the process
            // before the kill.
            lock.unlock();
            killProcess();  // the process mutex is held already
            return true;
        }
    }
    const auto now = Clock::now();
    if (now < connectDeadline) {
        return false;
    }
    LogNotice("OpenVPN connection timeout (have been trying for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - connectStart).count()) +
              " seconds)");
    // Cleared so that the same attempt does not time out again in the next round. The next start
    // of OpenVPN arms a new deadline.
    clearTimes();
    lock.unlock();
    // The deadline also runs between two OpenVPN runs, for example while a profile is awaited, and
    // then there is no process to end.
    if (!workerThread.joinable()) {
        FENLO_LOG_DEBUG("OpenVPN not running");
        return true;
    }
    // The state stays as it is, so when OpenVPN has gone the worker takes it for an unplanned end
    // and starts over after the restart delay.
    manIface.cmd_signal("SIGTERM");
    awaitExitOrKill();
    return true;
}

// Gives OpenVPN the grace period to leave after SIGTERM, then kills it.
void OpenVpnMonitorPriv::awaitExitOrKill() {
    // A grace period of 5 seconds gives 5000 / 100 = 50 polls, and a very short one still gives
    // one. To be called without mainMutex: the worker takes it before it resets the process, so
    // holding it would use up the whole period in vain.
    const int polls = static_cast<int>(std::max<int64_t>(1, timing.gracePeriod / kGracePoll));
    for (int i = 0; i < polls; ++i) {
        {
            std::lock_guard<std::mutex> processLock(processMutex);
            if (!process) {
                FENLO_LOG_DEBUG("OpenVPN shut down via signal");
                return;
            }
        }
        std::this_thread::sleep_for(kGracePoll);
    }
    // Looks once more under the same lock as the kill, as the worker may have reaped the process
    // after the last poll.
    std::lock_guard<std::mutex> processLock(processMutex);
    if (!process) {
        FENLO_LOG_DEBUG("OpenVPN shut down via signal");
        return;
    }
    FENLO_LOG_DEBUG("Terminating OpenVPN forcefully");
    killProcess();
}

// Called under the process mutex. A plain kill: the worker's wait then reaps OpenVPN, which
// Boost's terminate would leave as a zombie when it is not dead at once.
void OpenVpnMonitorPriv::killProcess() {
    if (!KillProcess(process->id())) {
        LogErr("Terminate OpenVPN failed" + ErrnoText(std::error_code(errno, std::generic_category())));
    }
}

// Called under the stunnel mutex. Also drops the profile options that are not allowed.
bool OpenVpnMonitorPriv::checkConfigFileForStunnel() {
    // Unprepared, the profile could still run programs, so it is not used.
    profileProblem = "OpenVPN profile could not be prepared";
    std::string original;
    {
        std::ifstream in(kProfileFile, std::ios::binary);
        if (!in) {
            LogErr(std::string("Error reading config from ") + kProfileFile);
            // False here does not mean "no stunnel needed": the caller looks at profileProblem
            // first, which is still set.
            return false;
        }
        std::ostringstream content;
        content << in.rdbuf();
        original = content.str();
    }
    const PreparedProfile prepared = PrepareProfile(original, allowScripts());
    profileProblem = prepared.hasRemote ? std::string() : "OpenVPN profile has no remote line";
    for (size_t i = 0; i < prepared.dropped.size(); ++i) {
        LogNotice("Ignoring profile option \"" + prepared.dropped[i] + "\": " + prepared.droppedReasons[i]);
    }
    // Owner-only: the profile carries the VPN private key. Replaced whole, so a full disk leaves the
    // profile as it was; unchanged, it is not written at all.
    if (UpdateFile(kProfileFile, prepared.text, std::string("Error writing config to ") + kProfileFile) ==
        FileUpdate::Failed) {
        // The file still holds the unfiltered profile then, so OpenVPN must not be started with
        // it.
        profileProblem = "OpenVPN profile could not be prepared";
    }
    if (!prepared.needsStunnel) {
        FENLO_LOG_DEBUG("No stunnel required for OpenVPN connection");
        return false;
    }
    FENLO_LOG_DEBUG("OpenVPN requires stunnel");
    // The old stunnel ends before its successor is created, as both hand out local ports from 1194
    // on.
    if (stunnel) {
        stunnel->EndThread();
    }
    stunnel = std::make_shared<StunnelMonitor>(prepared.stunnelServices, proxy, outlet.event);
    return true;
}

// The worker thread's whole life: it builds the command line, starts OpenVPN, reads its output
// until that closes, settles the next state and reaps the process. On each way out it has either
// called giveUp or set the state, so the monitor thread does not need to ask for the outcome.
void OpenVpnMonitorPriv::runOnce() {
    using S = OpenVpnMonitor;
    FENLO_LOG_DEBUG("Starting thread");
    const uint16_t port = timing.managementPort;
    const std::string executable = FindProgram({"openvpn"});
    if (executable.empty()) {
        std::lock_guard<std::mutex> lock(mainMutex);
        giveUp("Could not find openvpn in path");
        return;
    }
    std::vector<std::string> args = {"--config", kProfileFile, "--management", kManagementHost,
                                     std::to_string(port)};
    // Guards the management interface against other local processes: a fresh password per run,
    // in an owner-only file that only OpenVPN reads.
    const std::string managementPassword = RandomAlphanumeric(32);
    const std::string passwordFile = boost::filesystem::absolute(kManagementPasswordFile).string();
    const auto writePassword = [](const std::string& path, const std::string& content) -> Result<> {
        if (!WriteFileOwnerOnly(path, content)) {
            return Fail("");
        }
        return {};
    };
    if (UpdateFile(passwordFile, managementPassword + "\n", "Could not write " + passwordFile,
                   writePassword) != FileUpdate::Failed) {
        // Must come straight after the port, where --management expects its optional password
        // file.
        args.push_back(passwordFile);
    }
    // OpenVPN then waits at its start until the management client releases it, so the first state
    // notifications are not missed.
    args.push_back("--management-hold");
    if (!allowScripts()) {
        // After the profile, so that it wins over anything the profile says.
        args.insert(args.end(), {"--script-security", "1"});
    }
    if (!proxy || !proxy->isEnabled()) {
        FENLO_LOG_DEBUG("No proxy configured");
    } else if (proxy->isHttp()) {
        FENLO_LOG_DEBUG("Using HTTP proxy " + proxy->host() + ":" + proxy->port() + " with auth type " +
                        proxy->authType());
        args.insert(args.end(), {"--management-query-passwords", "--http-proxy-retry", "--http-proxy",
                                 proxy->host(), proxy->port()});
        // "stdin" and the type are further arguments of --http-proxy, so they must directly follow
        // host and port. The credentials stay off the command line: OpenVPN asks for them over the
        // management interface.
        if (proxy->hasAuth()) {
            args.insert(args.end(), {"stdin", proxy->authType()});
        }
    } else if (proxy->isSocks5()) {
        FENLO_LOG_DEBUG("Using SOCKS5 proxy " + proxy->host() + ":" + proxy->port() + " with auth type " +
                        proxy->authType());
        args.insert(args.end(), {"--management-query-passwords", "--socks-proxy-retry", "--socks-proxy",
                                 proxy->host(), proxy->port()});
        if (proxy->hasAuth()) {
            args.push_back("stdin");
        }
    } else {
        LogErr("OpenVPN cannot use proxy of type " + proxy->type());
    }
    if (IsLogLevelEnabled(7)) {
        // This text holds the path of the password file but not the password itself.
        std::string text = "Starting \"" + executable + "\"";
        for (const std::string& arg : args) {
            text += " \"" + arg + "\"";
        }
        LogDebug(__FILE__, __LINE__, __func__, text);
    }

    bp::ipstream output;
    std::string startError;
    {
        // The monitor thread reads the process pointer from awaitExitOrKill and superviseTimeout,
        // so it is set under the mutex.
        std::lock_guard<std::mutex> lock(processMutex);
        try {
            process = std::make_shared<bp::child>(executable, bp::args(args),
                                                  bp::std_in<bp::null, (bp::std_out & bp::std_err)> output,
                                                  ChildOfAgent());
        } catch (const std::exception& e) {
            process.reset();
            startError = std::string("Could not start openvpn: ") + e.what();
        }
    }
    if (!startError.empty()) {
        // Only after the process mutex is released: the time-out supervision takes the main mutex
        // before the process mutex.
        {
            std::lock_guard<std::mutex> mainLock(mainMutex);
            giveUp(startError);
        }
        boost::system::error_code ignored;
        boost::filesystem::remove(passwordFile, ignored);
        return;
    }

    std::string line;
    // The first line shows whether OpenVPN came up at all: it is either the version banner or a
    // complaint about the options.
    if (std::getline(output, line)) {
        LogData("openvpn", false, line);
        const std::string started = OpenVpnStartText(line);
        if (!started.empty()) {
            LogInfo("Starting " + started);
        } else if (line.find("Options error") != std::string::npos) {
            LogErr("Failed to start OpenVPN (version mismatch?): " + line);
            emit("openvpnerror", {line});
        } else {
            LogNotice("Unrecognized OpenVPN start line: " + line);
        }
    }
    // Started only now, when OpenVPN has printed its first line or closed its output.
    manIface.StartThread(port, managementPassword);
    // Goes on until OpenVPN closes its output, which normally means it has exited. Reading along
    // is also needed because a full pipe would bring OpenVPN to a halt.
    while (std::getline(output, line)) {
        LogData("openvpn", false, line);
        if (line.find("MANAGEMENT:") != std::string::npos &&
            line.find("Socket bind failed") != std::string::npos) {
            const std::string text =
                "Failed to start OpenVPN; port " + std::to_string(port) + " is already in use.";
            LogErr(text);
            emit("openvpnerror", {text});
            // The port belongs to another program, so the client must stop trying to talk to it.
            manIface.EndThread();
        } else if (line.find("Options error") != std::string::npos) {
            LogErr("OpenVPN refused its options: " + line);
            emit("openvpnerror", {line});
        }
    }
    // Ends the client's run, so that the next round can start a new one with a new password.
    manIface.JoinThread();
    boost::system::error_code ignored;
    boost::filesystem::remove(passwordFile, ignored);

    {
        std::lock_guard<std::mutex> lock(mainMutex);
        FENLO_LOG_DEBUG("OpenVPN exited with monitor state " + S::StateName(state));
        // These states mean that the end was wanted. WaitingForStartCommand is among them because
        // the step for NeedToStop has already moved on to it.
        if (state == S::NeedToStop || state == S::WaitingForStartCommand || state == S::NeedToExit) {
            endStunnel();
        } else {
            // A requested restart, such as after a proxy change, begins at once, while an OpenVPN
            // that ended by itself is held back for the restart delay.
            if (state != S::NeedToRestart) {
                restartNotBefore = Clock::now() + timing.restartDelay;
            }
            state = S::NeedConfig;
        }
        wake.notify_all();
    }

    // The process is reaped after the state change. No new run can overtake this, since the step
    // for NeedConfig joins this thread first.
    int code = -1;
    {
        std::lock_guard<std::mutex> lock(processMutex);
        std::error_code ec;
        process->wait(ec);
        if (ec) {
            LogErr("OpenVPN exited unexpectedly" + ErrnoText(ec));
        } else {
            code = process->exit_code();
        }
        // Tells awaitExitOrKill that OpenVPN is gone.
        process.reset();
    }
    FENLO_LOG_DEBUG("OpenVPN exit code " + std::to_string(code));
    FENLO_LOG_DEBUG("Finished thread");
}

namespace {

// Every maximal run of printable characters in `bytes` that contains `keyword`.
std::vector<std::string> PrintableRuns(const std::string& bytes, const std::string& keyword) {
    // Used to find readable text in binaries: with the keyword "libssl", the bytes
    // "\0libssl.so\0x" give "libssl.so". The two inner loops together always move forward, so the
    // outer one ends.
    std::vector<std::string> runs;
    size_t i = 0;
    while (i < bytes.size()) {
        while (i < bytes.size() && (bytes[i] < 32 || bytes[i] > 126)) {
            ++i;
        }
        const size_t start = i;
        while (i < bytes.size() && bytes[i] >= 32 && bytes[i] <= 126) {
            ++i;
        }
        if (i > start) {
            const std::string run = bytes.substr(start, i - start);
            if (run.find(keyword) != std::string::npos) {
                runs.push_back(run);
            }
        }
    }
    return runs;
}

// ok tells whether the file could be opened, which sets an empty file apart from a missing one.
// Binary mode keeps the bytes as they are.
std::string ReadWholeFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// "OpenSSL 1.1.0h  27 Mar 2018" gives "OpenSSL/1.1.0h"; empty when the run does not read so.
std::string LibraryFromOpenSslRun(const std::string& run) {
    if (run.compare(0, 8, "OpenSSL ") != 0 || run.find('.') == std::string::npos) {
        return std::string();
    }
    // In the example above the version starts at 8 and the next blank is at 14, so 6 characters
    // are taken. A run that ends right after the version has no such blank and gives an empty
    // string.
    const size_t space = run.find(' ', 8);
    // A version number, not some message text that happens to follow the name.
    if (space == std::string::npos || space == 8 || !std::isdigit(static_cast<unsigned char>(run[8]))) {
        return std::string();
    }
    return "OpenSSL/" + run.substr(8, space - 8);
}

}  // namespace

// Puts together a text such as "2.6.3 [OCC] [OpenSSL/1.1.0h via static]". The version comes from
// the program's own output. The library is looked for in three places in turn: in the executable,
// in that output, and in a library file beside the executable. It returns an empty string when the
// program is missing, cannot be run or cannot be read.
std::string OpenVpnMonitor::openVpnVersion() {
    const std::string executable = FindProgram({"openvpn"});
    if (executable.empty()) {
        return std::string();
    }
    std::string capture;
    std::string firstLine;
    try {
        bp::ipstream out;
        bp::child child(executable, bp::args({"--version"}), bp::std_in<bp::null, bp::std_out> out,
                        bp::std_err > bp::null, ChildOfAgent());
        std::string line;
        while (std::getline(out, line)) {
            if (firstLine.empty()) {
                firstLine = line;
            }
            // The zero bytes separate the lines, so PrintableRuns later returns them one by one.
            capture += line + std::string(4, '\0');
        }
        // Waits only after the output has been read to its end; a child blocked on a full pipe
        // would never exit.
        child.wait();
    } catch (const std::exception& e) {
        LogErr(std::string("Could not ask openvpn for its version: ") + e.what());
        return std::string();
    }
    bool opened = false;
    const std::string binary = ReadWholeFile(executable, opened);
    if (!opened) {
        return std::string();
    }
    std::string version;
    // Matches the form that carries a build date, "OpenVPN VERSION ... built on ...". The version
    // runs from position 8 to the next blank.
    for (const std::string& run : PrintableRuns(capture, " built on ")) {
        const size_t space = run.find(' ', 8);
        if (run.compare(0, 8, "OpenVPN ") == 0 && space != std::string::npos) {
            version = run.substr(8, space - 8);
        }
    }
    if (version.empty()) {
        // OpenVPN 2.5 and later print no build date: "OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL ...".
        version = OpenVpnVersionFromFirstLine(firstLine);
    }
    if (version.empty()) {
        // Stands in for an unreadable version, so the details below still have something to be
        // appended to.
        version = "?.?.?";
    }
    // Decided by a text inside the executable, not by anything the program prints.
    version += binary.find("Expected Remote Options String") != std::string::npos ? " [OCC]" : " [NO OCC]";

    std::string library, source;
    // An OpenSSL linked into the executable leaves its version text there. Other texts may mention
    // the name as well, so the search goes on to the first that reads as a version.
    for (const std::string& run : PrintableRuns(binary, "OpenSSL ")) {
        library = LibraryFromOpenSslRun(run);
        if (!library.empty()) {
            source = "static";
            break;
        }
    }
    if (library.empty()) {
        const auto runs = PrintableRuns(capture, "library versions: ");
        if (!runs.empty()) {
            // The stream starts at the keyword, so the third and fourth words are the library and
            // its version: "library versions: OpenSSL 1.1.0h, LZO" gives "OpenSSL/1.1.0h" once the
            // comma is taken off.
            std::istringstream words(runs.front().substr(runs.front().find("library versions: ")));
            std::string w1, w2, w3, w4;
            words >> w1 >> w2 >> w3 >> w4;
            if (!w4.empty()) {
                library = w3 + "/" + w4;
                if (!library.empty() && library.back() == ',') {
                    library.pop_back();
                }
                source = "--version";
            }
        }
    }
    if (library.empty()) {
        std::string file;
        // The last resort is the library file that the executable names. It is searched for the
        // same version text.
        const auto libssl = PrintableRuns(binary, "libssl");
        if (!libssl.empty()) {
            file = libssl.front();
        } else if (binary.find("SSLEAY32.dll") != std::string::npos) {
            // The file read is the companion libeay library, not the SSLEAY one that the
            // executable names.
            file = "libeay32.dll";
        } else if (binary.find("SSLEAY64.dll") != std::string::npos) {
            file = "libeay64.dll";
        }
        if (!file.empty()) {
            source = file;
            const auto path = boost::filesystem::path(executable).parent_path() / file;
            bool found = false;
            const std::string libraryBytes = ReadWholeFile(path.string(), found);
            // If the file is not beside the executable, the library stays empty and the version is
            // returned without that part.
            if (found) {
                for (const std::string& run : PrintableRuns(libraryBytes, "OpenSSL ")) {
                    library = LibraryFromOpenSslRun(run);
                    if (!library.empty()) {
                        break;
                    }
                }
            }
        }
    }
    if (!library.empty()) {
        version += " [" + library + (source.empty() ? "" : " via " + source) + "]";
    }
    return version;
}

}  // namespace Fenlo
