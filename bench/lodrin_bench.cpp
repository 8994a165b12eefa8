// Hot paths of the logging engine: trigger and alarm formulas (beside muparser on the same predicates
// when it is installed), values pushed by pull applications, the JSON of a full message to the logging
// broker, and values through the registry's device chains.
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef LODRIN_BENCH_MUPARSER
#include <muParser.h>
#endif

#include "liblodrin/deviceregistry.h"
#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/message.h"
#include "liblodrin/pointvalue.h"
#include "logger.h"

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

// The broker message JSON is measured in messagejson_bench.cpp.

// Predicates of trigger tags and alarms as a configuration writes them, and the same in muparser's
// infix notation. Variable 1 is an unsigned integer, 2 a signed one, 3 a float, 4 a bool.
struct Predicate {
    const char* postfix;
    const char* infix;
};
const Predicate kPredicates[] = {
    {"$1 10 > $2 0 > &&", "a>10 && b>0"},
    {"$3 20.5 >", "c>20.5"},
    {"$4 true ==", "d==1"},
    {"$1 100 <= $2 -5 >= || $4 false == &&", "(a<=100 || b>=-5) && d==0"},
};

void BM_FormulaCompiled(benchmark::State& state) {
    const Predicate& p = kPredicates[state.range(0)];
    const Evaluator::CompiledFormula formula(Evaluator::tokenize(p.postfix));
    const Evaluator::VariableMap byId = {{1, Evaluator::Value(uint64_t(15))},
                                         {2, Evaluator::Value(int64_t(3))},
                                         {3, Evaluator::Value(21.0)},
                                         {4, Evaluator::Value(true)}};
    std::vector<const Evaluator::Value*> slots;
    for (uint16_t id : formula.variableIds()) {
        slots.push_back(&byId.at(id));
    }
    for (auto _ : state) {
        bool result = formula.test(slots.data());
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(p.postfix);
}
BENCHMARK(BM_FormulaCompiled)->DenseRange(0, 3);

void BM_FormulaMap(benchmark::State& state) {
    const Predicate& p = kPredicates[state.range(0)];
    const Evaluator::Formula formula = Evaluator::tokenize(p.postfix);
    const Evaluator::VariableMap variables = {{1, Evaluator::Value(uint64_t(15))},
                                              {2, Evaluator::Value(int64_t(3))},
                                              {3, Evaluator::Value(21.0)},
                                              {4, Evaluator::Value(true)}};
    for (auto _ : state) {
        Evaluator::Value result = Evaluator::evaluate(formula, variables);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(p.postfix);
}
BENCHMARK(BM_FormulaMap)->DenseRange(0, 3);

#ifdef LODRIN_BENCH_MUPARSER
void BM_FormulaMuparser(benchmark::State& state) {
    const Predicate& p = kPredicates[state.range(0)];
    double a = 15, b = 3, c = 21.0, d = 1;
    mu::Parser parser;
    parser.DefineVar("a", &a);
    parser.DefineVar("b", &b);
    parser.DefineVar("c", &c);
    parser.DefineVar("d", &d);
    parser.SetExpr(p.infix);
    parser.Eval();  // compiles to bytecode once
    for (auto _ : state) {
        double result = parser.Eval();
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(p.infix);
}
BENCHMARK(BM_FormulaMuparser)->DenseRange(0, 3);
#endif

// A typical device: 50 variables (20 int32, 15 float32, 10 bool, 5 uint16), one tag each (interval
// tags with avg, max and last, change tags, trigger tags on a bool), 5 boolean alarms with delays and
// one unary alarm.
std::string deviceJson(int n) {
    std::string variables, tags;
    for (int v = 1; v <= 50; ++v) {
        const char* type = v <= 20 ? "int32" : v <= 35 ? "float32" : v <= 45 ? "bool" : "uint16";
        variables += std::string(v > 1 ? "," : "") + "{\"id\":" + std::to_string(v) + ",\"address\":\"" +
                     std::to_string(40000 + v) + "\",\"typeDesc\":\"" + type + "\"}";
        std::string tag = "{\"id\":" + std::to_string(v) + ",\"variable\":" + std::to_string(v);
        if (v <= 30 && v % 10 != 0) {
            const char* method = v > 20 ? "avg" : v % 3 == 0 ? "max" : v % 3 == 1 ? "avg" : "last";
            tag += std::string(",\"interval\":") + (v % 2 ? "1000" : "60000") +
                   ",\"stableValue\":false,\"aggregator\":\"" + method + "\"}";
        } else if (v <= 45) {
            tag += ",\"interval\":1000,\"stableValue\":true}";
        } else {
            tag +=
                ",\"interval\":1000,\"stableValue\":false,\"logEvent\":\"trigger\",\"trigger\":\"$36 true "
                "==\"}";
        }
        tags += (v > 1 ? "," : "") + tag;
    }
    std::string alarms;
    for (int a = 1; a <= 5; ++a) {
        alarms += "{\"id\":\"hot" + std::to_string(a) + "\",\"type\":\"boolean\",\"formula\":\"$" +
                  std::to_string(a) + " 90 > $" + std::to_string(a + 1) +
                  " 0 > &&\",\"normalValue\":false,\"onDelay\":1000,\"offDelay\":2000},";
    }
    alarms += "{\"id\":\"door\",\"type\":\"unary\",\"formula\":\"$37\"}";
    return "{\"id\":\"dev" + std::to_string(n) + "\",\"protocol\":\"modbus\",\"ipAddress\":\"10.0.0." +
           std::to_string(n) + "\",\"port\":" + std::to_string(502 + n) + ",\"variables\":[" + variables +
           "],\"tags\":[" + tags + "],\"alarms\":[" + alarms + "]}";
}

std::string configJson(int devices) {
    std::string text = "{\"config\":\"bench\",\"devices\":[";
    for (int n = 0; n < devices; ++n) {
        text += (n ? "," : "") + deviceJson(n);
    }
    return text + "]}";
}

// Bytes the allocator has handed out and not got back: what the chains keep and touch, so resident,
// whatever ran before in the process (a resident-size difference would see reused pages as free).
double heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Values pushed as a push interface does (the values of one read into the three inputs of their
// device together), then one registry round every 50 ms of simulated time, with the transmission side
// reading what the storage keeps.
void engineRounds(benchmark::State& state, int devices) {
    Fenlo::SetLogOutputMode(-1);
    const double heapBefore = heapInUse();
    uint64_t now = 1700000000000u;
    DeviceRegistry registry(5, 100, [&now] { return now; });
    registry.setRealTimeEnabled(true);
    registry.loadConfig(configJson(devices));
    struct Inputs {
        std::shared_ptr<InputQueue> rt, ht, al;
        std::string id;
    };
    std::vector<Inputs> inputs;
    for (const std::string& id : registry.getDeviceIds()) {
        inputs.push_back(
            {registry.getRealTimeInput(id), registry.getHistoricalInput(id), registry.getAlarmInput(id), id});
    }
    if (static_cast<int>(inputs.size()) != devices) {
        state.SkipWithError("configuration did not load");
        return;
    }
    uint64_t values = 0;
    uint64_t round = 0;
    Message message;
    std::vector<TimedPointValue> batch(50);
    for (auto _ : state) {
        ++round;
        now += 50;
        for (const Inputs& in : inputs) {
            for (uint16_t v = 1; v <= 50; ++v) {
                const uint64_t x = round + v;
                TimedPointValue& value = batch[v - 1];
                if (v <= 20) {
                    value = TimedPointValue(PointValue(v, static_cast<int32_t>(x % 100)), now);
                } else if (v <= 35) {
                    value = TimedPointValue(PointValue(v, static_cast<float>(x % 1000) / 10.0f), now);
                } else if (v <= 45) {
                    value = TimedPointValue(PointValue(v, (x / 20) % 2 == 0), now);
                } else {
                    value = TimedPointValue(PointValue(v, static_cast<uint16_t>(x % 7)), now);
                }
            }
            in.rt->pushAll(batch.data(), batch.size());
            in.ht->pushAll(batch.data(), batch.size());
            in.al->pushAll(batch.data(), batch.size());
            values += batch.size();
        }
        registry.processRound(now);
        for (const Inputs& in : inputs) {
            registry.getRealTimeOutput(in.id)->tryPop();
            // As the transmission thread: fetch until a source gives nothing more.
            for (auto source = registry.getPointSource(in.id); source;
                 source = registry.getPointSource(in.id)) {
                message.points.clear();
                source->fetch(message);
                if (message.points.empty()) {
                    break;
                }
            }
            auto alarms = registry.getAlarmOutput(in.id);
            while (alarms->tryPop()) {
            }
        }
    }
    state.counters["values_per_s"] =
        benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
    state.counters["heap_kib_per_device"] = (heapInUse() - heapBefore) / 1024.0 / devices;
}

void BM_EngineOneDevice(benchmark::State& state) {
    engineRounds(state, 1);
}
BENCHMARK(BM_EngineOneDevice)->Unit(benchmark::kMicrosecond);

void BM_Engine100Devices(benchmark::State& state) {
    engineRounds(state, 100);
}
BENCHMARK(BM_Engine100Devices)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
