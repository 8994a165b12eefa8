// Crash consistency of persistent point storage. The storage's file operations (writes, syncs,
// removals) are recorded while a workload stores, reads and acknowledges points; then every crash
// state the recording allows is rebuilt in a fresh directory and a new storage reads it back:
//   - each prefix of the operations, as the system's cache held it (a crash of the agent),
//   - each prefix whose last write is torn at a 512-byte boundary of the file,
//   - each prefix with every write after its file's last sync dropped, and files created or removed
//     after the directory's last sync undone (a power loss).
// Every state must load without crashing, hand out only points the workload stored, each once and
// in order, and every point that was synced before the cut and not acknowledged.
//
// The recording replaces pwrite, fsync and unlink in this test program only (the storage library
// is linked in statically); each forwards to the system call.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "liblodrin/processorstorage.h"
#include "logger.h"

namespace fs = boost::filesystem;
using namespace Lodrin;

namespace {

struct Op {
    enum Kind { WRITE, SYNC, REMOVE } kind;
    std::string path;  // a file name in the recorded directory, or "" for the directory itself
    uint64_t offset = 0;
    std::string bytes;
};

bool g_recording = false;
// While states are read back their syncs do nothing: nothing depends on them, and there are many.
bool g_replaying = false;
std::string g_directory;
std::vector<Op> g_ops;

// The name in the recorded directory an open file has, "" for the directory, or false elsewhere.
bool recordedName(const std::string& path, std::string& name) {
    if (path == g_directory) {
        name.clear();
        return true;
    }
    if (path.size() > g_directory.size() + 1 && path.compare(0, g_directory.size(), g_directory) == 0 &&
        path[g_directory.size()] == '/') {
        name = path.substr(g_directory.size() + 1);
        return true;
    }
    return false;
}

bool nameOfFd(int fd, std::string& name) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0) {
        return false;
    }
    return recordedName(std::string(target, static_cast<size_t>(n)), name);
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    const ssize_t n = static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, data, size, offset));
    std::string name;
    if (g_recording && n > 0 && nameOfFd(fd, name)) {
        g_ops.push_back({Op::WRITE, name, static_cast<uint64_t>(offset),
                         std::string(static_cast<const char*>(data), static_cast<size_t>(n))});
    }
    return n;
}

int fsync(int fd) {
    if (g_replaying) {
        return 0;
    }
    const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
    std::string name;
    if (g_recording && rc == 0 && nameOfFd(fd, name)) {
        g_ops.push_back({Op::SYNC, name, 0, {}});
    }
    return rc;
}

int unlink(const char* path) noexcept {
    const int rc = static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
    std::string name;
    if (g_recording && rc == 0 && recordedName(path, name)) {
        g_ops.push_back({Op::REMOVE, name, 0, {}});
    }
    return rc;
}
}

namespace {

using Files = std::map<std::string, std::string>;

void apply(Files& files, const Op& op, size_t keep = std::string::npos) {
    if (op.kind == Op::REMOVE) {
        files.erase(op.path);
    } else if (op.kind == Op::WRITE) {
        std::string& content = files[op.path];
        const std::string bytes = op.bytes.substr(0, keep);
        if (content.size() < op.offset + bytes.size()) {
            content.resize(op.offset + bytes.size(), '\0');
        }
        content.replace(op.offset, bytes.size(), bytes);
    }
}

// The files after the first `count` operations with nothing but what was synced: each file's writes
// up to its last sync, and only the creations and removals before the directory's last sync.
Files durable(const std::vector<Op>& ops, size_t count) {
    size_t directorySync = 0;
    std::map<std::string, size_t> fileSync;
    for (size_t i = 0; i < count; ++i) {
        if (ops[i].kind == Op::SYNC) {
            (ops[i].path.empty() ? directorySync : fileSync[ops[i].path]) = i + 1;
        }
    }
    Files files;
    std::set<std::string> named;  // in the directory as far as its sync goes
    for (size_t i = 0; i < count; ++i) {
        const Op& op = ops[i];
        if (op.kind == Op::REMOVE) {
            if (i < directorySync) {
                files.erase(op.path);
                named.erase(op.path);
            }
        } else if (op.kind == Op::WRITE) {
            if (i < directorySync) {
                named.insert(op.path);
            }
            if (i < fileSync[op.path]) {
                apply(files, op);
            }
        }
    }
    Files out;
    for (const std::string& name : named) {
        out[name] = files[name];
    }
    return out;
}

struct Result {
    std::vector<uint64_t> times;
    bool wrongValue = false;
};

// A fresh storage over the files reads everything unread, oldest first.
Result readBack(const Files& files, const std::string& directory, uint32_t pageSize) {
    fs::remove_all(directory);
    fs::create_directories(directory);
    for (const auto& file : files) {
        std::ofstream(directory + "/" + file.first, std::ios::binary) << file.second;
    }
    ProcessorStorage::setPersistentStorage(true);
    auto device = std::make_shared<Device>();
    device->id = "dev";
    ProcessorStorage storage(device, std::make_shared<PointQueue>(), directory, ".", pageSize, 1000);
    ProcessorStorage::setPersistentStorage(false);
    Result result;
    for (int guard = 0; guard < 10000; ++guard) {
        auto source = storage.getPointSource(7);
        // Each pass loads the next page; pages read to their end are passed over.
        for (int pass = 0; !source && pass < 64; ++pass) {
            storage.maintain(1);
            source = storage.getPointSource(7);
        }
        if (!source) {
            break;
        }
        Message message;
        source->fetch(message);
        for (const Point& point : message.points) {
            result.times.push_back(point.time);
            // What seq(t) stored: value t of tag 1.
            const auto it = point.values.begin();
            result.wrongValue = result.wrongValue || point.values.size() != 1 || it->id != 1 ||
                                it->payload.u32 != static_cast<uint32_t>(point.time);
        }
        if (message.points.empty() && !source->atEnd()) {
            break;
        }
    }
    return result;
}

PointPtr seq(uint64_t n) {
    auto p = std::make_shared<Point>(n);
    p->addValue(PointValue(1, static_cast<uint32_t>(n)), true);
    return p;
}

}  // namespace

TEST(StorageCrashConsistency, EveryCrashStateOfARecordedRunReadsBackSoundly) {
    const fs::path root = fs::temp_directory_path() / fs::unique_path("lodrin-crash-%%%%-%%%%");
    const std::string recorded = (root / "run").string();
    const std::string replay = (root / "replay").string();
    fs::create_directories(recorded);
    g_directory = fs::canonical(recorded).string();
    Fenlo::SetLogOutputMode(-1);
    ProcessorStorage::setDiskLimits(0, 0);

    // Small pages, so the run fills, closes, releases and removes several, with writes that span
    // sectors; a sync every third pass.
    const uint32_t pageSize = 2048;
    std::set<uint64_t> acknowledged;
    {
        ProcessorStorage::setPersistentStorage(true);
        auto device = std::make_shared<Device>();
        device->id = "dev";
        auto input = std::make_shared<PointQueue>();
        ProcessorStorage storage(device, input, recorded, ".", pageSize, 3);
        ProcessorStorage::setPersistentStorage(false);
        g_recording = true;
        uint64_t next = 1;
        for (uint64_t now = 1; now <= 150; ++now) {
            for (uint64_t i = 0; i < 1 + now % 9 + (now % 10 == 0 ? 25 : 0); ++i) {
                input->push(seq(next++));
            }
            storage.process(now, true);
            storage.maintain(now);
            if (now % 3 == 0) {
                // A message taken; every other one acknowledged by the broker.
                if (auto source = storage.getPointSource(5)) {
                    Message message;
                    source->take(message);
                    if (now % 6 == 0) {
                        source->acknowledge();
                        for (const Point& point : message.points) {
                            acknowledged.insert(point.time);
                        }
                    }
                }
            }
        }
        storage.stop();
        g_recording = false;
    }
    ASSERT_GT(g_ops.size(), 50u);
    if (getenv("CRASH_DUMP")) {
        for (size_t i = 0; i < g_ops.size(); ++i) {
            std::cout << i << " " << g_ops[i].kind << " " << g_ops[i].path << " @" << g_ops[i].offset << " +"
                      << g_ops[i].bytes.size() << std::endl;
        }
    }
    g_replaying = true;

    size_t states = 0;
    auto check = [&](const Files& files, const std::set<uint64_t>& mustHave, const std::string& what) {
        ++states;
        const Result result = readBack(files, replay, pageSize);
        EXPECT_FALSE(result.wrongValue) << what;
        EXPECT_TRUE(std::is_sorted(result.times.begin(), result.times.end()) &&
                    std::adjacent_find(result.times.begin(), result.times.end()) == result.times.end())
            << what << ": once and in order";
        for (uint64_t t : mustHave) {
            if (!acknowledged.count(t) && !std::binary_search(result.times.begin(), result.times.end(), t)) {
                std::string got;
                for (uint64_t g : result.times) {
                    got += " " + std::to_string(g);
                }
                ADD_FAILURE() << what << ": lost synced point " << t << "; read" << got;
                break;
            }
        }
    };
    Files prefix;
    for (size_t cut = 0; cut <= g_ops.size(); ++cut) {
        const Files synced = durable(g_ops, cut);
        const Result fromSynced = readBack(synced, replay, pageSize);
        const std::set<uint64_t> mustHave(fromSynced.times.begin(), fromSynced.times.end());
        const std::string where = "cut " + std::to_string(cut);
        check(synced, mustHave, where + ", unsynced writes dropped");
        check(prefix, mustHave, where);
        if (cut < g_ops.size()) {
            const Op& op = g_ops[cut];
            if (op.kind == Op::WRITE) {
                // The write torn at each 512-byte boundary of the file within it.
                for (uint64_t edge = (op.offset / 512 + 1) * 512; edge < op.offset + op.bytes.size();
                     edge += 512) {
                    Files torn = prefix;
                    apply(torn, op, edge - op.offset);
                    check(torn, mustHave, where + ", torn at " + std::to_string(edge));
                }
            }
            apply(prefix, op);
        }
    }
    std::cout << "crash states checked: " << states << " from " << g_ops.size() << " operations" << std::endl;
    g_replaying = false;
    Fenlo::SetLogOutputMode(Fenlo::LogToConsole);
    boost::system::error_code ec;
    fs::remove_all(root, ec);
}
