/*
 * Holds the platform-independent rules for naming a machine: which adapter's address becomes the
 * device ID, how that address and the system description are spelled, and how long to wait for an
 * ID. The two selection functions work on adapter lists their callers have filled in, falling back
 * from the most lasting address to whatever is there. WaitForDeviceId knows nothing of adapters;
 * it repeats the callback it is given and tells an empty ID from an exception.
 */
#include "deviceidentity.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace fenlo {

// Shared by every platform's identity: the form the platform knows device IDs in.
std::string FormatMac(const std::vector<uint8_t>& mac) {
    static const char* const hex = "0123456789ABCDEF";
    std::string id;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i > 0) {
            id += ':';
        }
        // The high half of the byte comes first: 0x1A gives hex[1] and hex[10], "1A".
        id += hex[mac[i] >> 4];
        id += hex[mac[i] & 0x0F];
    }
    return id;
}

// Shared too: which adapter names the machine.
int ChooseIdentityAdapter(const std::vector<NetworkAdapter>& adapters) {
    // Finds the accepted adapter with the lowest index, whatever the order of the list; on equal
    // indexes the earlier entry stays.
    const auto first = [&](const auto& accept) {
        int best = -1;
        for (size_t i = 0; i < adapters.size(); ++i) {
            const NetworkAdapter& a = adapters[i];
            if (a.mac.empty() || !accept(a)) {
                continue;
            }
            if (best < 0 || a.index < adapters[static_cast<size_t>(best)].index) {
                best = static_cast<int>(i);
            }
        }
        return best;
    };
    // An address of zeros only counts as none, however long it is.
    const auto hasAddress = [](const NetworkAdapter& a) {
        for (uint8_t byte : a.mac) {
            if (byte != 0) {
                return true;
            }
        }
        return false;
    };
    // Each later pass drops one demand and runs only when the stricter one found nothing, so a low
    // index never beats a better kind of address.
    int chosen = first([&](const NetworkAdapter& a) {
        return hasAddress(a) && a.addressAssignType == 0 && a.backedByDevice;
    });
    if (chosen < 0) {
        chosen = first([&](const NetworkAdapter& a) { return hasAddress(a) && a.addressAssignType == 0; });
    }
    if (chosen < 0) {
        chosen = first(hasAddress);
    }
    return chosen;
}

std::string DeviceIdFromListedAdapters(const std::vector<ListedAdapter>& adapters) {
    const auto anyByte = [](const std::vector<uint8_t>& bytes) {
        return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    };
    // Only hardware keeps its permanent address across reboots and address randomisation; a
    // virtual adapter's "permanent" one is made up when it is installed.
    for (const ListedAdapter& a : adapters) {
        if (a.hardwareInterface && anyByte(a.permanentAddress)) {
            return FormatMac(a.permanentAddress);
        }
    }
    // Reached when no hardware adapter reports a permanent address; the current one may then be a
    // randomised one.
    for (const ListedAdapter& a : adapters) {
        if (a.hardwareInterface && anyByte(a.address)) {
            return FormatMac(a.address);
        }
    }
    for (const ListedAdapter& a : adapters) {
        if (anyByte(a.address)) {
            return FormatMac(a.address);
        }
    }
    return std::string();
}

namespace {

std::string Known(const std::string& value) {
    const size_t begin = value.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    const std::string trimmed = value.substr(begin, value.find_last_not_of(" \t\r\n") - begin + 1);
    return trimmed == "?" ? std::string() : trimmed;
}

// Whole seconds read as seconds, the rest stays exact: 2000 gives "2 s", 1500 gives "1500 ms".
std::string DurationText(std::chrono::milliseconds duration) {
    return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                        : std::to_string(duration.count()) + " ms";
}

}  // namespace

std::string ComposeSystemDescription(const std::string& productName, const std::string& build,
                                     const std::string& manufacturer, const std::string& firmwareProduct,
                                     const std::string& defaultName) {
    const std::string name = Known(productName);
    const std::string number = Known(build);
    std::string description = (name.empty() ? defaultName : name) + "/" + (number.empty() ? "?" : number);
    const std::string maker = Known(manufacturer);
    const std::string model = Known(firmwareProduct);
    // One known value alone is dropped, since half a pair would leave a bare "/" in the text.
    if (!maker.empty() && !model.empty()) {
        description += " " + maker + "/" + model;
    }
    return description;
}

std::string WaitForDeviceId(const std::function<std::string()>& generate, const DeviceIdWait& wait) {
    const std::string noAddress = "no network adapter with a hardware address is listed";
    std::chrono::milliseconds waited{0};
    std::string reported;
    for (;;) {
        std::string reason;
        bool failed = false;
        try {
            const std::string id = generate();
            if (!id.empty()) {
                // Success is reported only after a wait was announced; an ID found at the first
                // call returns silently.
                if (!reported.empty() && wait.report) {
                    wait.report("Network adapter found after " + DurationText(waited) + ": device " + id);
                }
                return id;
            }
            reason = noAddress;
        } catch (const std::exception& e) {
            reason = e.what();
            failed = true;
        }
        // Tested after the call, so generate runs at least once even with a zero limit. The
        // defaults give 31 calls, at 0, 2, ... 60 s. The count adds up intervals and leaves out
        // the time generate itself takes.
        if (waited >= wait.limit) {
            if (failed) {
                throw std::runtime_error(reason + " (still after " + DurationText(waited) + ")");
            }
            if (wait.report) {
                wait.report("Still " + reason + " after " + DurationText(waited) +
                            "; without a device ID pinned in the configuration the agent cannot start");
            }
            return std::string();
        }
        // Remembering the reason keeps an unchanged one from being reported at every round.
        if (reason != reported && wait.report) {
            wait.report("Waiting for the network adapters (" + reason + "); asking again every " +
                        DurationText(wait.interval) + " for up to " + DurationText(wait.limit));
            reported = reason;
        }
        // Without a sleep callback the comma expression sleeps and yields false, so that wait
        // cannot end early.
        if (wait.sleep ? !wait.sleep(wait.interval) : (std::this_thread::sleep_for(wait.interval), false)) {
            // An exception's text is passed on as it is, since GenerateDeviceId already starts it
            // with this prefix; the plain reason needs it added.
            const std::string text = failed ? reason : "Cannot generate device ID: " + reason;
            throw std::runtime_error(text + " (stopped while waiting)");
        }
        // A zero interval still moves towards the limit.
        waited += std::max(wait.interval, std::chrono::milliseconds(1));
    }
}

}  // namespace fenlo
