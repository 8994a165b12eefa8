// How fast the transmission empties a backlog, by the number of acknowledged publishes it keeps in
// flight: 100 devices of 5 change-tag values each have their points stored in memory, then the
// transmission connects to a mosquitto on 127.0.0.1 and a subscriber counts every historical point
// and checks each device's values arrive once and in order.
//
//   transmission_drain [--persistent] [--devices N] [points per device, default 4000] [window ...;
//                      default 1 4 16 64]
//   transmission_drain --idle N [points, default 2000]
//
// With --idle one device has the backlog and the others have nothing: the run is made with 10 and
// with N idle devices and the two are printed side by side. The busy device's stored messages go one
// at a time (each waits for its acknowledgement), so the time per message is the time per
// acknowledgement, which should not grow with the idle devices.
//
// With --persistent the backlog goes into page files in a fresh directory, and the registry is made
// anew over them before the drain, as after a restart: every page comes from the disk. Beside it, in
// the same run, SQLite reads the same number of rows of the same points from a WAL file database.
//
// Run by hand, never from the test suite; each window gets a fresh broker and registry. Exits 0 when
// every point arrived once and in order in every run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#ifdef LODRIN_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "liblodrin/deviceregistry.h"
#include "liblodrin/processorstorage.h"
#include "liblodrin/transmissionthread.h"
#include "localbroker.h"
#include "logger.h"

using namespace Lodrin;
using namespace std::chrono_literals;

namespace {

int g_devices = 100;
const int kValuesPerPoint = 5;
bool g_persistent = false;

std::string deviceId(int i) {
    char id[16];
    std::snprintf(id, sizeof(id), "dev%03d", i);
    return id;
}

std::string config() {
    std::string variables;
    std::string tags;
    for (int v = 1; v <= kValuesPerPoint; ++v) {
        variables += std::string(v > 1 ? "," : "") + R"({"id":)" + std::to_string(v) + R"(,"address":"v)" +
                     std::to_string(v) + R"(","typeDesc":"uint32"})";
        tags += std::string(v > 1 ? "," : "") + R"({"id":)" + std::to_string(v) + R"(,"variable":)" +
                std::to_string(v) + R"(,"interval":5,"stableValue":true,"logEvent":"change"})";
    }
    std::string devices;
    for (int i = 0; i < g_devices; ++i) {
        devices += std::string(i > 0 ? "," : "") + R"({"id":")" + deviceId(i) +
                   R"(","protocol":"custom","key":"drain-bench-key","ipAddress":"127.0.0.1","port":)" +
                   std::to_string(20000 + i) + R"(,"variables":[)" + variables + R"(],"tags":[)" + tags +
                   "]}";
    }
    return R"({"config":"drain","devices":[)" + devices + "]}";
}

// Per device, the first value of every point in arrival order; checked at the end, so the
// subscriber does little while the drain is timed.
struct Received {
    std::mutex mutex;
    std::map<std::string, std::vector<uint32_t>> values;
    std::atomic<uint64_t> points{0};
    std::atomic<uint64_t> messages{0};
};

void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* received = static_cast<Received*>(self);
    const std::string topic = m->topic;
    // drain/<device>/hist
    const size_t from = topic.find('/') + 1;
    const std::string device = topic.substr(from, topic.rfind('/') - from);
    const char* text = static_cast<const char*>(m->payload);
    const char* end = text + m->payloadlen;
    std::vector<uint32_t> found;
    // Every point carries "uint32":[first,...]; the first is the point's number.
    static const char kKey[] = "\"uint32\":[";
    for (const char* at = text; (at = static_cast<const char*>(memmem(at, static_cast<size_t>(end - at), kKey,
                                                                      sizeof(kKey) - 1))) != nullptr;) {
        at += sizeof(kKey) - 1;
        found.push_back(static_cast<uint32_t>(std::strtoul(at, nullptr, 10)));
    }
    received->points += found.size();
    ++received->messages;
    std::lock_guard<std::mutex> lock(received->mutex);
    auto& list = received->values[device];
    list.insert(list.end(), found.begin(), found.end());
}

// A mosquitto of its own and a subscriber that counts into received, for one run.
struct DrainBroker {
    explicit DrainBroker(Received& received)
        : port(BenchBroker::freePort()), broker(BenchBroker::start(port)) {
        std::this_thread::sleep_for(300ms);
        sub = mosquitto_new(nullptr, true, &received);
        mosquitto_message_callback_set(sub, onMessage);
        mosquitto_connect_callback_set(
            sub, [](mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, "drain/+/hist", 1); });
        mosquitto_connect(sub, "127.0.0.1", port, 30);
        mosquitto_loop_start(sub);
        std::this_thread::sleep_for(300ms);
    }
    ~DrainBroker() {
        mosquitto_loop_stop(sub, true);
        mosquitto_disconnect(sub);
        mosquitto_destroy(sub);
        BenchBroker::stop(broker);
    }
    DrainBroker(const DrainBroker&) = delete;
    DrainBroker& operator=(const DrainBroker&) = delete;

    uint16_t port;
    pid_t broker;
    mosquitto* sub = nullptr;
};

TransmissionThreadHooks drainHooks() {
    TransmissionThreadHooks hooks;
    hooks.connectionFailed = [] {};
    hooks.enableRealTime = [] {};
    hooks.proxyManager = [] { return std::shared_ptr<Fenlo::ProxyManager>(); };
    return hooks;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool run(int perDevice, size_t window) {
    char directory[] = "/tmp/transmission-drain-XXXXXX";
    if (g_persistent && (::mkdtemp(directory) == nullptr || ::chdir(directory) != 0)) {
        std::perror("page file directory");
        return false;
    }
    auto registry = std::make_shared<DeviceRegistry>(5, 16384);
    registry->loadConfig(config());
    uint64_t now = 1700000000000u;
    // A point a millisecond per device, all five values changing, stored round by round.
    for (int n = 1; n <= perDevice;) {
        const int upTo = std::min(perDevice, n + 2000 - 1);
        for (int i = 0; i < g_devices; ++i) {
            auto input = registry->getHistoricalInput(deviceId(i));
            for (int k = n; k <= upTo; ++k) {
                for (int v = 1; v <= kValuesPerPoint; ++v) {
                    input->push(TimedPointValue(
                        PointValue(static_cast<uint16_t>(v), static_cast<uint32_t>(k * 10 + v)),
                        now + static_cast<uint64_t>(k)));
                }
            }
        }
        for (int round = 0; round < 8; ++round) {
            registry->processRound(now + static_cast<uint64_t>(upTo) + 1);
        }
        n = upTo + 1;
    }
    for (int round = 0; round < 16; ++round) {
        registry->processRound(now + static_cast<uint64_t>(perDevice) + 1);
    }
    uint64_t files = 0;
    if (g_persistent) {
        // As after a restart: the pages are in their files only.
        registry->loadConfig("");
        registry = std::make_shared<DeviceRegistry>(5, 16384);
        registry->loadConfig(config());
        for (const auto& entry : boost::filesystem::directory_iterator(".")) {
            files += entry.path().filename().string().rfind("dev", 0) == 0 ? 1 : 0;
        }
        std::printf("%llu page files for %d devices\n", static_cast<unsigned long long>(files), g_devices);
    }

    Received received;
    const DrainBroker peer(received);
    const uint16_t port = peer.port;
    TransmissionThreadHooks hooks = drainHooks();
    hooks.window = window;
    TransmissionThread transmission(registry, 10, 10, hooks);
    transmission.start();
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    transmission.connect("drain", "127.0.0.1", port, "", "", "", "drain/meta", "", "",
                         "drain/{deviceId}/hist", "");
    const uint64_t total = static_cast<uint64_t>(perDevice) * g_devices;
    while (received.points < total && std::chrono::steady_clock::now() - start < 300s) {
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show
    transmission.stop();
    registry->loadConfig("");
    if (g_persistent) {
        boost::filesystem::remove_all(directory);
    }

    bool inOrder = true;
    for (int i = 0; i < g_devices; ++i) {
        const auto& list = received.values[deviceId(i)];
        bool ok = list.size() == static_cast<size_t>(perDevice);
        for (int k = 0; ok && k < perDevice; ++k) {
            ok = list[static_cast<size_t>(k)] == static_cast<uint32_t>((k + 1) * 10 + 1);
        }
        if (!ok && inOrder) {
            std::printf("%s: %zu points, the first %u, %u, %u\n", deviceId(i).c_str(), list.size(),
                        list.empty() ? 0 : list[0], list.size() > 1 ? list[1] : 0,
                        list.size() > 2 ? list[2] : 0);
        }
        inOrder = inOrder && ok;
    }
    const double points = static_cast<double>(received.points.load());
    std::printf(
        "window %3zu: %llu points in %llu messages, %.2f s: %.0f values/s (%.0f messages/s); process "
        "CPU %.2f s, %.2f us per value; once and in order: %s\n",
        window, static_cast<unsigned long long>(received.points.load()),
        static_cast<unsigned long long>(received.messages.load()), seconds,
        points * kValuesPerPoint / seconds, static_cast<double>(received.messages.load()) / seconds, cpu,
        1e6 * cpu / (points * kValuesPerPoint), inOrder ? "yes" : "NO");
    if (g_persistent) {
        std::printf("window %3zu: %.0f points/s from page files\n", window, points / seconds);
    }
    std::fflush(stdout);
    return inOrder;
}

const uint64_t kSettled = 10;

struct IdleResult {
    uint64_t messages = 0;
    double seconds = 0;
    double cpu = 0;
    // From the tenth message on: the first round of a connection visits every device once.
    double steadySeconds = 0;
    double steadyCpu = 0;
    uint64_t steadyLookups = 0;
    bool ok = false;
};

// One busy device, "busy", among idle custom devices; the busy one's points are stored in memory and
// drained with the default window.
IdleResult idleRun(int idle, int points) {
    const char* const device =
        R"("protocol":"custom","key":"idle-bench-key","variables":[{"id":1,"address":"v1","typeDesc":"uint32"}],)"
        R"("tags":[{"id":1,"variable":1,"interval":5,"stableValue":true,"logEvent":"change"}]})";
    std::string text = R"({"config":"idle","devices":[{"id":"busy",)" + std::string(device);
    for (int i = 0; i < idle; ++i) {
        char id[24];
        std::snprintf(id, sizeof(id), "idle%05d", i);
        text += R"(,{"id":")" + std::string(id) + "\"," + device;
    }
    text += "]}";
    auto registry = std::make_shared<DeviceRegistry>(5, 16384);
    registry->loadConfig(text);
    const uint64_t now = 1700000000000u;
    auto input = registry->getHistoricalInput("busy");
    for (int k = 1; k <= points; ++k) {
        input->push(TimedPointValue(PointValue(1, static_cast<uint32_t>(k)), now + static_cast<uint64_t>(k)));
    }
    for (int round = 0; round < 4; ++round) {
        registry->processRound(now + static_cast<uint64_t>(points) + 1);
    }

    IdleResult result;
    Received received;
    const DrainBroker peer(received);
    const uint16_t port = peer.port;
    TransmissionThread transmission(registry, 10, 10, drainHooks());
    transmission.start();
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    transmission.connect("drain", "127.0.0.1", port, "", "", "", "drain/meta", "", "",
                         "drain/{deviceId}/hist", "");
    auto first = start;
    double cpu1 = cpu0;
    uint64_t lookups1 = 0;
    while (received.points < static_cast<uint64_t>(points) &&
           std::chrono::steady_clock::now() - start < 300s) {
        if (first == start && received.messages >= kSettled) {
            first = std::chrono::steady_clock::now();
            cpu1 = cpuSeconds();
            lookups1 = registry->lookups();
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto end = std::chrono::steady_clock::now();
    result.seconds = std::chrono::duration<double>(end - start).count();
    result.cpu = cpuSeconds() - cpu0;
    result.steadySeconds = std::chrono::duration<double>(end - first).count();
    result.steadyCpu = cpuSeconds() - cpu1;
    result.steadyLookups = registry->lookups() - lookups1;
    result.messages = received.messages;
    transmission.stop();
    registry->loadConfig("");
    std::lock_guard<std::mutex> lock(received.mutex);
    const auto& list = received.values["busy"];
    result.ok = list.size() == static_cast<size_t>(points);
    for (size_t k = 0; result.ok && k < list.size(); ++k) {
        result.ok = list[k] == k + 1;
    }
    return result;
}

bool idleComparison(int idle, int points) {
    const IdleResult few = idleRun(10, points);
    const IdleResult many = idleRun(idle, points);
    auto perMessage = [](double total, const IdleResult& r) {
        return r.messages == 0 ? 0.0 : 1e6 * total / static_cast<double>(r.messages);
    };
    auto perLater = [](double total, const IdleResult& r) {
        return r.messages <= kSettled ? 0.0 : 1e6 * total / static_cast<double>(r.messages - kSettled);
    };
    std::printf("%-28s %14s %14s\n", "one busy device among", "10 idle",
                (std::to_string(idle) + " idle").c_str());
    std::printf("%-28s %14llu %14llu\n", "acknowledged messages",
                static_cast<unsigned long long>(few.messages),
                static_cast<unsigned long long>(many.messages));
    std::printf("%-28s %14.0f %14.0f\n", "publishes/s", few.messages / few.seconds,
                many.messages / many.seconds);
    std::printf("%-28s %14.1f %14.1f\n", "us per acknowledgement", perMessage(few.seconds, few),
                perMessage(many.seconds, many));
    std::printf("%-28s %14.1f %14.1f\n", "CPU us per acknowledgement", perMessage(few.cpu, few),
                perMessage(many.cpu, many));
    std::printf("%-28s %14.1f %14.1f\n", "  after the tenth message", perLater(few.steadySeconds, few),
                perLater(many.steadySeconds, many));
    std::printf("%-28s %14.1f %14.1f\n", "  CPU after the tenth", perLater(few.steadyCpu, few),
                perLater(many.steadyCpu, many));
    std::printf("%-28s %14.1f %14.1f\n", "  device lookups after", perLater(few.steadyLookups, few) / 1e6,
                perLater(many.steadyLookups, many) / 1e6);
    std::printf("%-28s %14s %14s\n", "once and in order", few.ok ? "yes" : "NO", many.ok ? "yes" : "NO");
    std::fflush(stdout);
    return few.ok && many.ok;
}

#ifdef LODRIN_BENCH_SQLITE
// SQLite reading the same number of rows of five values each, oldest first, from a WAL file database
// that outlived its connection, as a restart finds it; in batches of the transmission's 20.
void sqliteReads(uint64_t rows) {
    char directory[] = "/tmp/transmission-drain-sqlite-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        return;
    }
    const std::string path = std::string(directory) + "/points.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(
        db,
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE points(id INTEGER PRIMARY KEY, "
        "time INTEGER, v1 INTEGER, v2 INTEGER, v3 INTEGER, v4 INTEGER, v5 INTEGER, sent INTEGER)",
        nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO points(time,v1,v2,v3,v4,v5,sent) VALUES(?,?,?,?,?,?,0)", -1, &insert,
                       nullptr);
    for (uint64_t k = 1; k <= rows; ++k) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(1700000000000u + k));
        for (int v = 1; v <= kValuesPerPoint; ++v) {
            sqlite3_bind_int64(insert, v + 1, static_cast<sqlite3_int64>(k * 10 + v));
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* mark = nullptr;
    sqlite3_prepare_v2(db, "SELECT id,time,v1,v2,v3,v4,v5 FROM points WHERE id>? ORDER BY id LIMIT 20", -1,
                       &select, nullptr);
    sqlite3_prepare_v2(db, "UPDATE points SET sent=1 WHERE id>? AND id<=?", -1, &mark, nullptr);
    const auto start = std::chrono::steady_clock::now();
    uint64_t read = 0;
    sqlite3_int64 last = 0;
    uint64_t check = 0;
    while (true) {
        sqlite3_bind_int64(select, 1, last);
        const sqlite3_int64 from = last;
        uint64_t batch = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            last = sqlite3_column_int64(select, 0);
            for (int c = 1; c <= 6; ++c) {
                check += static_cast<uint64_t>(sqlite3_column_int64(select, c));
            }
            ++batch;
        }
        sqlite3_reset(select);
        if (batch == 0) {
            break;
        }
        // Marked sent as each batch is acknowledged, as the page records are.
        sqlite3_bind_int64(mark, 1, from);
        sqlite3_bind_int64(mark, 2, last);
        sqlite3_step(mark);
        sqlite3_reset(mark);
        read += batch;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_finalize(select);
    sqlite3_finalize(mark);
    sqlite3_close(db);
    boost::filesystem::remove_all(directory);
    std::printf("sqlite: %llu rows read and marked sent in batches of 20, %.2f s: %.0f rows/s (check %llu)\n",
                static_cast<unsigned long long>(read), seconds, static_cast<double>(read) / seconds,
                static_cast<unsigned long long>(check % 1000));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    int perDevice = 4000;
    bool perDeviceGiven = false;
    int idle = 0;
    std::vector<size_t> windows;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--persistent") {
            g_persistent = true;
        } else if (arg == "--idle" && i + 1 < argc) {
            idle = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--devices" && i + 1 < argc) {
            g_devices = std::max(1, std::atoi(argv[++i]));
        } else if (!perDeviceGiven) {
            perDevice = std::atoi(argv[i]);
            perDeviceGiven = true;
        } else {
            windows.push_back(static_cast<size_t>(std::atoi(argv[i])));
        }
    }
    ProcessorStorage::setPersistentStorage(g_persistent);
    if (windows.empty()) {
        windows = {1, 4, 16, 64};
    }
    Fenlo::SetLogLevel(4);
    mosquitto_lib_init();
    // Everything stored waits in memory: no page is dropped for the budget while the backlog is built.
    ProcessorStorage::setMemoryBudget(256ull << 20);
    if (idle != 0) {
        const bool ok = idleComparison(idle, perDeviceGiven ? perDevice : 2000);
        mosquitto_lib_cleanup();
        return ok ? 0 : 1;
    }
    bool ok = true;
    for (size_t window : windows) {
        ok = run(perDevice, window) && ok;
    }
#ifdef LODRIN_BENCH_SQLITE
    if (g_persistent) {
        sqliteReads(static_cast<uint64_t>(perDevice) * static_cast<uint64_t>(g_devices));
    }
#endif
    mosquitto_lib_cleanup();
    return ok ? 0 : 1;
}
