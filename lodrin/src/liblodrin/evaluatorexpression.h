#pragma once

#include <cstdint>
#include <map>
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

}  // namespace Evaluator
}  // namespace Lodrin
