// Formulas from a logging configuration: tokenised and evaluated over a few variables, refused
// with the evaluator's errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "liblodrin/evaluatorexpression.h"
#include "liblodrin/evaluatorvalue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Lodrin::Evaluator;
    try {
        const Formula formula = tokenize(std::string(reinterpret_cast<const char*>(data), size));
        VariableMap variables;
        variables[1] = Value(static_cast<uint64_t>(7));
        variables[2] = Value(static_cast<int64_t>(-3));
        variables[3] = Value(2.5);
        variables[4] = Value(std::string("text"));
        evaluate(formula, variables);
    } catch (const std::exception&) {
    }
    return 0;
}
