// Point storage: points stored and read back per second, beside SQLite doing the same work at
// comparable durability: the same points in batches of the same size, encoded and decoded with the
// same record format; memory mode against an in-memory database; persistent mode, where every batch
// reaches its page file (write-through) before it is read and every read status with its
// acknowledgement, against a WAL file database with synchronous=NORMAL, where every commit reaches
// the log before the next statement (neither side waits for the disk on each batch: our page files
// are synced every flush interval, SQLite's log at its checkpoints). Also the record
// encoding with its CRC beside a plain copy with the same CRC, and the storage's CRC-32 beside
// Boost's and zlib's.
//
// Both sides run with the agent's allocator (mimalloc, see docs/development.md), as the agent would run them.
// The machine's speed drifts; compare the two sides from one run with interleaved repetitions, on one
// core:
//   taskset -c 1 lodrin_bench --benchmark_filter='Storage|Sqlite|Encode|Memcpy' --benchmark_repetitions=10
//                --benchmark_min_time=0.1 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/crc.hpp>
#include <boost/filesystem.hpp>

#ifdef LODRIN_BENCH_SQLITE
#include <sqlite3.h>
#endif
#ifdef LODRIN_BENCH_ZLIB
#include <zlib.h>
#endif

#include "liblodrin/processorstorage.h"
#include "liblodrin/processorstorage.priv.h"
#include "logger.h"

using namespace Lodrin;
namespace fs = boost::filesystem;

namespace {

constexpr int kBatch = 1000;

// A typical historical point: five tag values of mixed types.
PointPtr typicalPoint(uint64_t i) {
    auto p = std::make_shared<Point>(1700000000000u + i * 1000);
    p->addValue(PointValue(1, static_cast<int32_t>(i)), true);
    p->addValue(PointValue(2, static_cast<float>(i) / 3.0f), true);
    p->addValue(PointValue(3, i % 2 == 0), true);
    p->addValue(PointValue(4, static_cast<uint16_t>(i)), true);
    p->addValue(PointValue(5, static_cast<double>(i) * 1.5), true);
    return p;
}

// Every storage benchmark takes its points from one set built before any benchmark runs. Built
// anew by each run, they would lie wherever the benchmarks before them (in a random order) left
// room in the heap: scattered after SQLite's, where writing them takes about a tenth longer.
const std::vector<PointPtr> kTypicalPoints = [] {
    std::vector<PointPtr> points;
    for (int i = 0; i < kBatch; ++i) {
        points.push_back(typicalPoint(static_cast<uint64_t>(i)));
    }
    return points;
}();

std::vector<PointPtr> typicalPoints(int64_t count) {
    return {kTypicalPoints.begin(), kTypicalPoints.begin() + count};
}

std::string tempDir() {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("lodrin-bench-%%%%-%%%%");
    fs::create_directories(dir);
    return dir.string();
}

// The two shapes of work: batches of 1000 points written and read back in one go, and the engine's
// own: a registry round of up to 100 points written, read back in messages of 20 as the transmission
// thread fetches them. Arguments: points written per batch, points read per message.
std::string shape(const benchmark::State& state) {
    return std::to_string(state.range(0)) + "-point batches read " + std::to_string(state.range(1)) +
           " at a time";
}

void storeAndRead(benchmark::State& state, bool persistent) {
    Fenlo::SetLogOutputMode(-1);
    const std::string dir = tempDir();
    ProcessorStorage::setPersistentStorage(persistent);
    auto device = std::make_shared<Device>();
    device->id = "dev";
    auto input = std::make_shared<PointQueue>();
    auto storage =
        std::make_unique<ProcessorStorage>(device, input, dir, ".", ProcessorStorage::kPageSize, 0);
    ProcessorStorage::setPersistentStorage(false);
    const std::vector<PointPtr> points = typicalPoints(state.range(0));
    const uint64_t perMessage = static_cast<uint64_t>(state.range(1));
    uint64_t now = 1;
    int64_t read = 0;
    Message message;
    for (auto _ : state) {
        for (const PointPtr& p : points) {
            input->push(p);
        }
        storage->process(now, true);
        // The batch reached its page file in process (write-through); the storage thread's pass
        // releases pages read to their end. Syncs follow the default flush interval, as in the agent.
        storage->maintain(++now);
        if (persistent) {
            storage->maintain(++now);
        }
        for (int guard = 0; guard < 100000; ++guard) {
            auto source = storage->getPointSource(perMessage);
            if (!source) {
                storage->maintain(++now);
                source = storage->getPointSource(perMessage);
                if (!source) {
                    break;
                }
            }
            message.points.clear();
            source->fetch(message);
            read += static_cast<int64_t>(message.points.size());
            if (message.points.empty()) {
                break;
            }
        }
        if (persistent) {
            storage->maintain(++now);
        }
    }
    storage.reset();
    fs::remove_all(dir);
    state.SetItemsProcessed(read);
    state.SetLabel(shape(state) +
                   (persistent ? ", page file written every batch, no fsync" : ", memory pages"));
    Fenlo::SetLogOutputMode(Fenlo::LogToConsole);
}

void shapes(benchmark::internal::Benchmark* b) {
    b->Args({1000, 1000})->Args({100, 20})->Unit(benchmark::kMicrosecond);
}

void BM_StorageMemory(benchmark::State& state) {
    storeAndRead(state, false);
}
BENCHMARK(BM_StorageMemory)->Apply(shapes);

void BM_StoragePersistent(benchmark::State& state) {
    storeAndRead(state, true);
}
BENCHMARK(BM_StoragePersistent)->Apply(shapes);

#ifdef LODRIN_BENCH_SQLITE
// The same points through one table of device, time and encoded point: a transaction per batch for
// the inserts, and one per message to select the oldest and delete what was read.
void sqliteStoreAndRead(benchmark::State& state, bool onDisk) {
    const std::string dir = tempDir();
    sqlite3* db = nullptr;
    const std::string path = onDisk ? dir + "/points.db" : ":memory:";
    sqlite3_open(path.c_str(), &db);
    if (onDisk) {
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "CREATE TABLE points (id INTEGER PRIMARY KEY, device TEXT, time INTEGER, point BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO points (device, time, point) VALUES (?, ?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT id, time, point FROM points WHERE device = ? ORDER BY id LIMIT ?", -1,
                       &select, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM points WHERE device = ? AND id <= ?", -1, &remove, nullptr);
    // Points are encoded and decoded with the storage's own record format, so both sides do the
    // same work around the database.
    const std::vector<PointPtr> points = typicalPoints(state.range(0));
    const int perMessage = static_cast<int>(state.range(1));
    ProcessorStoragePriv::DataBasePage scratch(4096);
    int64_t read = 0;
    Message message;
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const PointPtr& p : points) {
            scratch.writer.offset_ = 0;
            scratch.writer.writePoint(*p);
            sqlite3_bind_text(insert, 1, "dev", -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(p->time));
            sqlite3_bind_blob(insert, 3, scratch.buffer.data(), static_cast<int>(scratch.writer.offset_),
                              SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        int64_t roundRead = 0;
        for (bool more = true; more;) {
            message.points.clear();
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_text(select, 1, "dev", -1, SQLITE_STATIC);
            sqlite3_bind_int(select, 2, perMessage);
            int64_t last = 0;
            while (sqlite3_step(select) == SQLITE_ROW) {
                last = sqlite3_column_int64(select, 0);
                const int size = sqlite3_column_bytes(select, 2);
                std::memcpy(scratch.buffer.data(), sqlite3_column_blob(select, 2), static_cast<size_t>(size));
                scratch.reader.offset_ = 0;
                message.points.emplace_back();
                scratch.reader.readPoint(message.points.back(), true);
            }
            sqlite3_reset(select);
            sqlite3_bind_text(remove, 1, "dev", -1, SQLITE_STATIC);
            sqlite3_bind_int64(remove, 2, last);
            sqlite3_step(remove);
            sqlite3_reset(remove);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            read += static_cast<int64_t>(message.points.size());
            roundRead += static_cast<int64_t>(message.points.size());
            more = message.points.size() == static_cast<size_t>(perMessage) && roundRead < state.range(0);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_finalize(remove);
    sqlite3_close(db);
    fs::remove_all(dir);
    state.SetItemsProcessed(read);
    state.SetLabel(shape(state) +
                   (onDisk ? ", WAL, synchronous=NORMAL (fsync at checkpoints)" : ", in-memory database"));
}

void BM_SqliteMemory(benchmark::State& state) {
    sqliteStoreAndRead(state, false);
}
BENCHMARK(BM_SqliteMemory)->Apply(shapes);

void BM_SqliteWalFile(benchmark::State& state) {
    sqliteStoreAndRead(state, true);
}
BENCHMARK(BM_SqliteWalFile)->Apply(shapes);
#endif

void BM_EncodeRecordsWithCrc(benchmark::State& state) {
    const std::vector<PointPtr>& points = kTypicalPoints;
    ProcessorStoragePriv::DataBasePage page(ProcessorStorage::kPageSize);
    int64_t bytes = 0;
    for (auto _ : state) {
        page.writer.offset_ = 0;
        page.writer.reset();
        // As the storage writes a batch: each write sums the record before it, seal() the last.
        for (const PointPtr& p : points) {
            page.writer.writePoint(*p, false);
        }
        page.writer.seal();
        bytes += page.writer.offset_;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeRecordsWithCrc)->Unit(benchmark::kMicrosecond);

// The same bytes, already encoded, copied and checked: what encoding cannot beat.
void BM_MemcpyWithCrc(benchmark::State& state) {
    ProcessorStoragePriv::DataBasePage encoded(ProcessorStorage::kPageSize);
    std::vector<uint32_t> sizes;
    for (int i = 0; i < kBatch; ++i) {
        const uint32_t before = encoded.writer.offset_;
        encoded.writer.writePoint(*kTypicalPoints[static_cast<size_t>(i)]);
        sizes.push_back(encoded.writer.offset_ - before);
    }
    std::vector<uint8_t> target(ProcessorStorage::kPageSize);
    int64_t bytes = 0;
    for (auto _ : state) {
        // Copied, then summed: for a plain copy two passes are faster than summing each record one
        // copy later, as the storage does (11.4 against 8.3 us here), so they set the limit.
        uint32_t offset = 0;
        for (uint32_t size : sizes) {
            std::memcpy(target.data() + offset, encoded.buffer.data() + offset, size);
            offset += size;
        }
        offset = 0;
        for (uint32_t size : sizes) {
            const uint32_t crc = storageCrc32(target.data() + offset, size - 4);
            std::memcpy(target.data() + offset + size - 4, &crc, 4);
            offset += size;
        }
        benchmark::ClobberMemory();
        bytes += offset;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MemcpyWithCrc)->Unit(benchmark::kMicrosecond);

void BM_Crc32Boost(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        boost::crc_32_type crc;
        crc.process_bytes(data.data(), data.size());
        benchmark::DoNotOptimize(crc.checksum());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 48 bytes: the summed part of the typical record above.
BENCHMARK(BM_Crc32Boost)->Arg(48)->Arg(1 << 20);

void BM_Crc32Storage(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    boost::crc_32_type check;
    check.process_bytes(data.data(), data.size());
    if (storageCrc32(data.data(), data.size()) != check.checksum()) {
        state.SkipWithError("check values differ");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(storageCrc32(data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Storage)->Arg(48)->Arg(1 << 20);

#ifdef LODRIN_BENCH_ZLIB
void BM_Crc32Zlib(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    boost::crc_32_type check;
    check.process_bytes(data.data(), data.size());
    if (crc32(0L, data.data(), static_cast<uInt>(data.size())) != check.checksum()) {
        state.SkipWithError("check values differ");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Zlib)->Arg(48)->Arg(1 << 20);
#endif

}  // namespace
