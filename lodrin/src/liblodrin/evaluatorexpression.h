#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "liblodrin/evaluatorvalue.h"

namespace Lodrin {
namespace Evaluator {

enum class TokenType : int {
    NONE = 0,  // end of input, never stored in a formula
    VALUE = 1,
    VARIABLE = 2,
    OPER_EQ = 3,
    OPER_NE = 4,
    OPER_LT = 5,
    OPER_GT = 6,
    OPER_LTE = 7,
    OPER_GTE = 8,
    OPER_BOOL_OR = 9,
    OPER_BOOL_AND = 10,
};

// "none", "value", "variable", "oper_eq", ... "oper_bool_and".
const char* tokenTypeName(TokenType type);

struct Token {
    TokenType type = TokenType::NONE;
    Value value;              // VALUE only
    uint16_t variableId = 0;  // VARIABLE only
    std::string text;         // as written in the formula
};

// A formula in postfix order, e.g. "$1 10 > $2 0 > &&".
using Formula = std::vector<Token>;
using VariableMap = std::map<uint16_t, Value>;

// Splits a formula into tokens; tokens must be separated by spaces. Throws RuntimeError.
Formula tokenize(const std::string& text);

// Runs a tokenised formula over the variables. Throws UndefinedVariableError for a variable missing
// from the map and RuntimeError for everything else.
Value evaluate(const Formula& formula, const VariableMap& variables);
// As evaluate(), but a variable missing from the map gives no value instead of the exception: a
// formula waits for its variables without a throw each time. Every other error throws as there.
std::optional<Value> tryEvaluate(const Formula& formula, const VariableMap& variables);

// A formula whose variables are resolved once, when it is built, to slots; evaluation walks a fixed
// stack of pointers without allocating. Results, result types and errors are those of evaluate().
// Not for concurrent use: each processor holds its own.
class CompiledFormula {
public:
    CompiledFormula() = default;
    explicit CompiledFormula(Formula formula);

    const Formula& formula() const { return formula_; }
    // The formula's distinct variable IDs in order of first use; slot i belongs to variableIds()[i].
    const std::vector<uint16_t>& variableIds() const { return variableIds_; }
    // Slot of a variable ID, or -1 when the formula does not name it.
    int slotOf(uint16_t variableId) const;

    // slots[i] points at the value of variableIds()[i], or is null while it has none. The result
    // refers to a constant of the formula, to a slot's value or to a static boolean.
    const Value& evaluate(const Value* const* slots) const;
    // As evaluate(), but null when a variable the evaluation comes to has no value, where evaluate()
    // throws UndefinedVariableError; every other error throws as there. For the processors, whose
    // formulas wait for their variables at start-up.
    const Value* tryEvaluate(const Value* const* slots) const;
    // evaluate(slots).asBool(), with the same results and errors.
    bool test(const Value* const* slots) const;

private:
    enum : uint8_t {
        OP_CONST,
        OP_VAR,
        OP_EQ,
        OP_NE,
        OP_LT,
        OP_GT,
        OP_LTE,
        OP_GTE,
        OP_OR,
        OP_AND,
        // A variable compared with a constant, the most common piece of a predicate, in one step:
        // OP_VAR_CONST + comparison - OP_EQ, and the same with the constant on the left.
        OP_VAR_CONST,
        OP_CONST_VAR = OP_VAR_CONST + 6
    };
    struct Op {
        uint8_t code;
        uint16_t slot;
        const Token* token;     // the variable's token, for its error
        const Value* constant;  // OP_CONST and the fused steps
    };
    static constexpr size_t kMaxDepth = 16;

    // Predicates made only of variables compared with BOOL, UINT, INT or FLOAT constants, each joined
    // to the result so far by && or ||, run as a list of steps; each comparison is resolved to its
    // types when built and checks the variable's type before taking the direct path.
    struct Step {
        // Which comparison, constant type and side: (constant left ? 24 : 0) + type * 6 + comparison,
        // with UINT, INT, FLOAT, BOOL as types 0 to 3.
        uint8_t kind;
        bool isAnd;  // how it joins the result so far
        uint16_t slot;
        const Token* token;
        const Value* constant;
    };

    const Value& evaluateSlow_(const Value* const* slots) const;
    void buildSteps_();
    bool runSteps_(const Value* const* slots) const;
    static bool step_(const Step& step, const Value* const* slots);

    Formula formula_;
    std::vector<Op> ops_;
    std::vector<uint16_t> variableIds_;
    // Formulas that underflow, leave extra values or need a deeper stack take evaluate() itself,
    // so their errors come in the same order.
    bool fast_ = false;
    std::vector<Step> steps_;  // empty when the formula is not such a predicate
    mutable Value slowResult_;
};

}  // namespace Evaluator
}  // namespace Lodrin
