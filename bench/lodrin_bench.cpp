// Hot paths of the logging engine: trigger and alarm formulas, values pushed by pull applications and
// the JSON of a full message to the logging broker.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/message.h"
#include "liblodrin/pointvalue.h"

using namespace Lodrin;

namespace {

const char* const kFormula = "$1 10 > $2 0 > &&";

void BM_EvaluateFormula(benchmark::State& state) {
    const Evaluator::Formula formula = Evaluator::tokenize(kFormula);
    const Evaluator::VariableMap variables = {{1, Evaluator::Value(uint64_t(15))},
                                              {2, Evaluator::Value(int64_t(3))}};
    for (auto _ : state) {
        Evaluator::Value result = Evaluator::evaluate(formula, variables);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_EvaluateFormula);

// The same predicate compiled: the limit an interpreter can approach.
void BM_EvaluateCompiledLimit(benchmark::State& state) {
    uint64_t v1 = 15;
    int64_t v2 = 3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v1);
        benchmark::DoNotOptimize(v2);
        bool result = v1 > 10 && v2 > 0;
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_EvaluateCompiledLimit);

void BM_Tokenize(benchmark::State& state) {
    for (auto _ : state) {
        Evaluator::Formula formula = Evaluator::tokenize(kFormula);
        benchmark::DoNotOptimize(formula);
    }
}
BENCHMARK(BM_Tokenize);

void fromText(benchmark::State& state, uint32_t type, const std::string& text) {
    PointValue v = PointValue::ofType(1, type);
    for (auto _ : state) {
        bool ok = v.fromText(text);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(v);
    }
    if (!v.fromText(text)) {
        state.SkipWithError("text refused");
    }
}
BENCHMARK_CAPTURE(fromText, int32, PVT_INT32, std::string("-1234567"));
BENCHMARK_CAPTURE(fromText, float64, PVT_FLOAT64, std::string("-1234.5678"));
BENCHMARK_CAPTURE(fromText, str, PVT_STR, std::string("21,temperature sensor ok"));

// 500 points (the most a message carries) of four values each: int32, float64, bool and str.
void BM_FormatJson500Points(benchmark::State& state) {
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

}  // namespace

BENCHMARK_MAIN();
