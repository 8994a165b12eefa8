#pragma once

#include <cstdint>
#include <string>

#include "liblodrin/evaluatorvalue.h"

// Short constructors for the tables of the evaluator tests.
namespace EvaluatorTest {

using Lodrin::Evaluator::RuntimeError;
using Lodrin::Evaluator::Value;

inline Value U(uint64_t v) {
    return Value(v);
}
inline Value I(int64_t v) {
    return Value(v);
}
inline Value F(double v) {
    return Value(v);
}
inline Value B(bool v) {
    return Value(v);
}
inline Value S(const char* v) {
    return Value(v);
}

// Message of the RuntimeError thrown by f, or "" when nothing is thrown.
template <typename Call>
std::string errorOf(Call f) {
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

}  // namespace EvaluatorTest
