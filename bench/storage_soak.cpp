// An outage soak, time-compressed: one device logs 5,000 values a second (200 points of 25
// values) into persistent storage with a small disk quota while its logging broker is down long
// enough to fill the quota, then a broker (mosquitto on 127.0.0.1) comes up and the backlog drains
// while logging goes on. Watched: the page files' bytes against the quota, the resident memory, the
// dropped pages' notices against the values the subscriber never gets (only the oldest may be
// missing), and the drain rate beside the ingest rate.
//
//   storage_soak [outage seconds, default 60] [quota MiB, default 2]
//
// Run by hand, never from the test suite; it prints its figures and exits 0 when every check held.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <boost/filesystem.hpp>

#include "liblodrin/clock.h"
#include "liblodrin/deviceregistry.h"
#include "liblodrin/processorstorage.h"
#include "liblodrin/transmissionthread.h"
#include "localbroker.h"
#include "logger.h"

using namespace Lodrin;
using namespace std::chrono_literals;
namespace fs = boost::filesystem;

namespace {

// A change tag logs at most one value per 5 ms: 25 tags make the 5,000 values a second.
const int kPointsPerSecond = 200;
const int kValuesPerPoint = 25;

std::string config() {
    std::string variables;
    std::string tags;
    for (int i = 1; i <= kValuesPerPoint; ++i) {
        variables += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"address":"a)" +
                     std::to_string(i) + R"(","typeDesc":"uint32"})";
        tags += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"variable":)" +
                std::to_string(i) + R"(,"interval":5,"stableValue":true})";
    }
    return R"({"config":"soak","devices":[{"id":"d1","protocol":"custom","key":"secret","variables":[)" +
           variables + R"(],"tags":[)" + tags + "]}]}";
}

uint64_t residentKiB() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

uint64_t diskBytes(const std::string& dir) {
    uint64_t total = 0;
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("d1.", 0) == 0) {
            total += fs::file_size(it->path(), ec);
        }
    }
    return total;
}

// The counter values of the historical points the broker passes on.
struct Received {
    std::mutex mutex;
    std::vector<uint32_t> values;
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
};

void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* received = static_cast<Received*>(self);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* text = static_cast<const char*>(m->payload);
    if (!reader->parse(text, text + m->payloadlen, &root, nullptr)) {
        return;
    }
    std::lock_guard<std::mutex> lock(received->mutex);
    for (const Json::Value& point : root["points"]) {
        received->values.push_back(point["uint32"][0].asUInt());
    }
}

// Log lines go through a pipe, so the dropped pages' notices can be counted.
struct LogTap {
    int fds[2];
    std::thread reader;
    std::atomic<uint64_t> droppedPoints{0};
    std::atomic<int> droppedPages{0};
    LogTap() {
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        dup2(fds[1], 1);
        reader = std::thread([this] {
            FILE* in = fdopen(fds[0], "r");
            char line[4096];
            const std::string marker = " of device d1 with ";
            while (fgets(line, sizeof(line), in) != nullptr) {
                const std::string text(line);
                if (text.find("err]") != std::string::npos || getenv("SOAK_VERBOSE") != nullptr) {
                    std::fputs(line, stderr);
                }
                const size_t at = text.find(marker);
                if (text.find("Disk limit reached") != std::string::npos && at != std::string::npos) {
                    droppedPoints += std::stoull(text.substr(at + marker.size()));
                    ++droppedPages;
                }
            }
        });
    }
    void close() {
        fflush(stdout);
        ::close(1);
        ::close(fds[1]);
        reader.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int outage = argc > 1 ? std::atoi(argv[1]) : 60;
    const uint64_t quota = (argc > 2 ? std::stoull(argv[2]) : 2) << 20;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("lodrin-soak-%%%%-%%%%");
    fs::create_directories(dir);
    if (chdir(dir.c_str()) != 0) {
        return 2;
    }
    const int savedOut = dup(1);
    auto tap = std::make_unique<LogTap>();
    Fenlo::SetLogOutputMode(Fenlo::LogToConsole);
    ProcessorStorage::setPersistentStorage(true);
    ProcessorStorage::setFlushInterval(1000);
    ProcessorStorage::setDiskLimits(quota, 0);

    auto registry = std::make_shared<DeviceRegistry>(5, 100);
    registry->loadConfig(config());
    if (!registry->getHistoricalInput("d1")) {
        std::fprintf(stderr, "the soak's device did not load\n");
        return 2;
    }
    registry->start();
    const uint16_t port = BenchBroker::freePort();
    std::atomic<bool> failed{false};
    TransmissionThreadHooks hooks;
    hooks.connectionFailed = [&] { failed = true; };
    hooks.enableRealTime = [] {};
    hooks.proxyManager = [] { return std::shared_ptr<Fenlo::ProxyManager>(); };
    hooks.connectRetryPause = 200ms;
    TransmissionThread transmission(registry, 2, 10, hooks);
    transmission.start();
    auto connect = [&] {
        transmission.connect("soak", "127.0.0.1", port, "", "", "", "soak/meta", "", "",
                             "soak/{deviceId}/hist", "");
    };
    connect();

    // The feed: 200 points of 25 changing values a second, in steps of 10 ms.
    std::atomic<bool> feeding{true};
    std::atomic<uint32_t> fed{0};
    std::thread feeder([&] {
        auto input = registry->getHistoricalInput("d1");
        auto next = std::chrono::steady_clock::now();
        uint64_t stamp = Clock::now();
        while (feeding) {
            for (int i = 0; i < kPointsPerSecond / 100; ++i) {
                const uint32_t n = ++fed;
                stamp = std::max(stamp + 1, Clock::now() - 200);
                for (int v = 1; v <= kValuesPerPoint; ++v) {
                    input->push(TimedPointValue(PointValue(static_cast<uint16_t>(v), n), stamp));
                }
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });

    uint64_t maxDisk = 0;
    uint64_t rssAtStart = 0, rssMax = 0;
    auto sample = [&] {
        maxDisk = std::max(maxDisk, diskBytes(dir.string()));
        const uint64_t rss = residentKiB();
        rssMax = std::max(rssMax, rss);
        return rss;
    };
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(outage)) {
        if (failed.exchange(false)) {
            connect();
        }
        const uint64_t rss = sample();
        if (rssAtStart == 0 && std::chrono::steady_clock::now() - start > 5s) {
            rssAtStart = rss;
        }
        std::this_thread::sleep_for(100ms);
    }
    const uint32_t backlog = fed;

    // The broker comes up; the subscriber takes everything.
    const pid_t broker = BenchBroker::start(port);
    std::this_thread::sleep_for(300ms);
    mosquitto_lib_init();
    Received received;
    mosquitto* sub = mosquitto_new(nullptr, true, &received);
    mosquitto_message_callback_set(sub, onMessage);
    mosquitto_connect_callback_set(
        sub, [](mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, "soak/d1/hist", 1); });
    mosquitto_connect(sub, "127.0.0.1", port, 30);
    mosquitto_loop_start(sub);
    std::this_thread::sleep_for(300ms);
    connect();
    const auto drainStart = std::chrono::steady_clock::now();
    double drainSeconds = 0;
    uint32_t drained = 0;
    for (;;) {
        if (failed.exchange(false)) {
            connect();
        }
        sample();
        const uint64_t lost = tap->droppedPoints;
        // Drained: everything fed up to now, less what was dropped, arrived.
        if (received.count() + lost + kPointsPerSecond / 4 >= fed) {
            drainSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - drainStart).count();
            drained = static_cast<uint32_t>(received.count());
            break;
        }
        if (std::chrono::steady_clock::now() - drainStart > 300s) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    feeding = false;
    feeder.join();
    std::this_thread::sleep_for(2s);  // the last rounds go out
    transmission.stop();
    registry->stop();
    registry->loadConfig("");
    mosquitto_loop_stop(sub, true);
    mosquitto_disconnect(sub);
    mosquitto_destroy(sub);
    BenchBroker::stop(broker);
    tap->close();
    dup2(savedOut, 1);

    std::vector<uint32_t> values;
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        values = received.values;
    }
    std::set<uint32_t> got(values.begin(), values.end());
    std::vector<uint32_t> missing;
    for (uint32_t n = 1; n <= fed; ++n) {
        if (!got.count(n)) {
            missing.push_back(n);
        }
    }
    const uint64_t droppedPoints = tap->droppedPoints;
    // Only the oldest go: everything missing precedes everything the backlog still delivered.
    const uint32_t firstKept = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    const bool oldestOnly =
        missing.empty() || (firstKept > 0 && missing.back() < firstKept) ||
        std::all_of(missing.begin(), missing.end(), [&](uint32_t n) { return n < firstKept; });
    const bool withinQuota = maxDisk <= quota;
    const bool counted = missing.size() == droppedPoints;
    // Points through the broker per second while the backlog drained (fresh ones included).
    const double drainRate = drainSeconds > 0 ? drained / drainSeconds : 0;
    std::printf("outage %d s, quota %llu bytes, page files at most %llu bytes: %s\n", outage,
                static_cast<unsigned long long>(quota), static_cast<unsigned long long>(maxDisk),
                withinQuota ? "within" : "OVER");
    std::printf("ingest %d values/s; fed %u points (%u values), %u points during the outage\n",
                kPointsPerSecond * kValuesPerPoint, fed.load(), fed.load() * kValuesPerPoint, backlog);
    std::printf(
        "dropped pages %d with %llu points (notices); points never received %zu: %s; oldest only: %s\n",
        tap->droppedPages.load(), static_cast<unsigned long long>(droppedPoints), missing.size(),
        counted ? "match" : "MISMATCH", oldestOnly ? "yes" : "NO");
    std::printf("drain: %.1f s for %u points, %.0f values/s (%.0f points/s) beside ingest %d values/s\n",
                drainSeconds, drained, drainRate * kValuesPerPoint, drainRate,
                kPointsPerSecond * kValuesPerPoint);
    std::printf("resident memory: %llu KiB after 5 s, at most %llu KiB\n",
                static_cast<unsigned long long>(rssAtStart), static_cast<unsigned long long>(rssMax));
    std::printf("received %zu points, duplicates %zu\n", values.size(), values.size() - got.size());
    fs::remove_all(dir);
    return withinQuota && counted && oldestOnly ? 0 : 1;
}
