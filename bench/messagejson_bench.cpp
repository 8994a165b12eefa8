// The JSON of a full message to the logging broker: the engine's streaming writer, RapidJSON's Writer
// writing the same document straight from the message (the yardstick), and JsonCpp's document and
// stream writer that the engine used before.
#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "liblodrin/message.h"
#include "messagejsoncpp.h"

using namespace Lodrin;

namespace {

// 500 points (the most a message carries) of four values each: int32, float64, bool and str.
Message message500() {
    Message message;
    message.sentTime = 1700000000000u;
    for (uint64_t i = 0; i < 500; ++i) {
        Point p(1700000000000u + i * 500);
        p.addValue(PointValue(1, int32_t(i * 7 - 1000)), false);
        p.addValue(PointValue(2, 20.0 + static_cast<double>(i) / 8.0), false);
        p.addValue(PointValue(3, i % 2 == 0), false);
        p.addValue(PointValue(4, "state " + std::to_string(i)), false);
        message.points.push_back(p);
    }
    return message;
}

// The same members in the same order; the values are known to be tags 1 to 4 of the types above.
std::string formatWithRapidJson(const Message& message) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("points");
    writer.StartArray();
    for (const Point& point : message.points) {
        auto it = point.values.begin();
        const PointValue& i32 = *it++;
        const PointValue& f64 = *it++;
        const PointValue& b = *it++;
        const PointValue& s = *it++;
        writer.StartObject();
        writer.Key("bool");
        writer.StartArray();
        writer.Bool(b.payload.b);
        writer.EndArray();
        writer.Key("float64");
        writer.StartArray();
        writer.Double(f64.payload.f64);
        writer.EndArray();
        writer.Key("int32");
        writer.StartArray();
        writer.Int(i32.payload.i32);
        writer.EndArray();
        writer.Key("str");
        writer.StartArray();
        writer.String(s.str.data(), static_cast<rapidjson::SizeType>(s.str.size()));
        writer.EndArray();
        writer.Key("tags");
        writer.StartArray();
        for (const PointValue& v : point.values) {
            writer.Uint(v.id);
        }
        writer.EndArray();
        writer.Key("time");
        writer.Uint64(point.time);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("sentTime");
    writer.Uint64(message.sentTime);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_FormatJson500Points(benchmark::State& state) {
    const Message message = message500();
    MessageFormat_Json json;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json.format(message);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatJson500Points)->Unit(benchmark::kMicrosecond);

void BM_FormatJson500PointsRapidJson(benchmark::State& state) {
    const Message message = message500();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = formatWithRapidJson(message);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatJson500PointsRapidJson)->Unit(benchmark::kMicrosecond);

void BM_FormatJson500PointsJsonCpp(benchmark::State& state) {
    const Message message = message500();
    for (auto _ : state) {
        std::string text = MessageJsonCpp::formatWithJsonCpp(message);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatJson500PointsJsonCpp)->Unit(benchmark::kMicrosecond);

// The engine writer and RapidJSON's in turns on the same message, so load on the shared machine hits
// both alike; the counter is the engine writer's time over RapidJSON's (goal: at most 1.5).
void BM_FormatJson500PointsRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const Message message = message500();
    MessageFormat_Json json;
    Clock::duration ours{};
    Clock::duration rapid{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::string a = json.format(message);
        benchmark::DoNotOptimize(a);
        const auto t1 = Clock::now();
        std::string b = formatWithRapidJson(message);
        benchmark::DoNotOptimize(b);
        const auto t2 = Clock::now();
        ours += t1 - t0;
        rapid += t2 - t1;
    }
    state.counters["ours_over_rapidjson"] =
        static_cast<double>(ours.count()) / static_cast<double>(rapid.count());
}
BENCHMARK(BM_FormatJson500PointsRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
