/*
 * Parses and evaluates formulas in postfix notation, where operands come before their operator, as
 * in "$1 5 >". tokenize() turns text into tokens, and the free evaluate() and tryEvaluate() run
 * them on a stack with variables looked up in a map. CompiledFormula prepares the same tokens once
 * and then takes variables from an array of slots. It uses the quickest form the formula allows: a
 * flat chain of comparisons, a fixed-size stack, or the general evaluation. The quicker forms must
 * give the same results and errors as the general one, so a change to the rules of one has to be
 * carried to the others.
 */
#include "liblodrin/evaluatorexpression.h"

#include <charconv>

#include <algorithm>
#include <cstdint>

#include <boost/container/small_vector.hpp>

namespace Lodrin {
namespace Evaluator {

// A macro rather than a function, so that __FILE__ and __LINE__ name the place that throws.
#define EVALUATOR_THROW(message) throw RuntimeError((message), __FILE__, __LINE__)

namespace {

// The whole text as a number in range; from_chars has no undefined behaviour on any input.
template <typename T>
bool parseWhole(const std::string& text, T& out) {
    const char* const last = text.data() + text.size();
    const auto result = std::from_chars(text.data(), last, out);
    // Checking the end pointer rejects text that is only partly a number, such as "12x", and ec
    // reports values outside T's range, such as 70000 for a uint16_t.
    return !text.empty() && result.ec == std::errc() && result.ptr == last;
}

// Error messages quote at most this many characters of the formula.
constexpr size_t kQuoteLength = 15;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

Token makeToken(TokenType type, std::string text) {
    Token token;
    token.type = type;
    token.text = std::move(text);
    return token;
}

// The spelling decides the type: "5" is UINT, "-5" is INT, and a dot makes either a FLOAT, as in
// "-5.5". The caller guarantees that pos is at a minus sign or a digit. Exponents are not read:
// "1e5" stops after the 1, and tokenize() then rejects the "e" as a trailing character.
Token readNumber_(const std::string& text, size_t& pos) {
    size_t start = pos;
    bool negative = text[pos] == '-';
    if (negative) {
        ++pos;
    }
    while (pos < text.size() && isDigit(text[pos])) {
        ++pos;
    }
    bool fractional = pos < text.size() && text[pos] == '.';
    if (fractional) {
        ++pos;
        while (pos < text.size() && isDigit(text[pos])) {
            ++pos;
        }
    }
    Token token = makeToken(TokenType::VALUE, text.substr(start, pos - start));
    bool parsed = false;
    if (fractional) {
        double d = 0;
        parsed = parseWhole(token.text, d);
        token.value = Value(d);
    } else if (negative) {
        int64_t i = 0;
        parsed = parseWhole(token.text, i);
        token.value = Value(i);
    } else {
        uint64_t u = 0;
        parsed = parseWhole(token.text, u);
        token.value = Value(u);
    }
    // Catches a lone "-" as well as integers that do not fit 64 bits.
    if (!parsed) {
        EVALUATOR_THROW("Invalid value in expression: " + token.text);
    }
    return token;
}

// Starts at the opening quote. The token's text keeps the literal as written, with quotes and
// backslashes, while its value holds the unescaped characters.
Token readString_(const std::string& text, size_t& pos) {
    size_t start = pos;
    std::string value;
    ++pos;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            Token token = makeToken(TokenType::VALUE, text.substr(start, pos - start));
            token.value = Value(std::move(value));
            return token;
        }
        if (c == '\\') {
            ++pos;
            if (pos >= text.size()) {
                // Leaves the while loop, so a text that ends right after a backslash is reported
                // as an unterminated literal.
                break;
            }
            char e = text[pos];
            switch (e) {
                case '"':
                case '\\':
                    value += e;
                    break;
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                default:
                    EVALUATOR_THROW(std::string("Unrecognized escape symbol '") + e +
                                    "' in expression: " + text.substr(start, kQuoteLength));
            }
        } else {
            value += c;
        }
        ++pos;
    }
    EVALUATOR_THROW("Unterminated string literal in expression: " + text.substr(start, kQuoteLength));
}

// Starts at the dollar sign. IDs must fit 16 bits, so "$65535" is accepted and "$65536" throws.
// The text keeps the dollar sign and is what an undefined variable error later carries.
Token readVariable_(const std::string& text, size_t& pos) {
    size_t start = pos;
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) {
        ++pos;
    }
    Token token = makeToken(TokenType::VARIABLE, text.substr(start, pos - start));
    uint16_t id = 0;
    // Only digits reach the conversion, so its acceptance of a sign never matters here.
    if (pos == start + 1 || !parseWhole(text.substr(start + 1, pos - start - 1), id)) {
        EVALUATOR_THROW("Invalid variable ID in expression: " + text.substr(start, kQuoteLength));
    }
    token.variableId = id;
    return token;
}

// Reads the token at pos and moves pos behind it; NONE at the end of the text.
Token readToken_(const std::string& text, size_t& pos) {
    // Only the space character separates tokens; a tab or line break ends up as an unrecognized
    // token.
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    if (pos >= text.size()) {
        return makeToken(TokenType::NONE, "EOF");
    }
    char c = text[pos];
    // There is no subtraction operator, so a minus sign can only begin a number.
    if (c == '-' || isDigit(c)) {
        return readNumber_(text, pos);
    }
    if (c == '"') {
        return readString_(text, pos);
    }
    // compare() clips the length at the end of the text, so a short remainder just fails to match.
    // A longer word such as "truex" does match here, and tokenize() rejects it because of the
    // character after the token.
    if (text.compare(pos, 4, "true") == 0) {
        pos += 4;
        Token token = makeToken(TokenType::VALUE, "true");
        token.value = Value(true);
        return token;
    }
    if (text.compare(pos, 5, "false") == 0) {
        pos += 5;
        Token token = makeToken(TokenType::VALUE, "false");
        token.value = Value(false);
        return token;
    }
    if (c == '$') {
        return readVariable_(text, pos);
    }
    if (c == '=' || c == '!') {
        if (pos + 1 < text.size() && text[pos + 1] == '=') {
            pos += 2;
            return c == '=' ? makeToken(TokenType::OPER_EQ, "==") : makeToken(TokenType::OPER_NE, "!=");
        }
        EVALUATOR_THROW("Unrecognized operator in expression: " + text.substr(pos, kQuoteLength));
    }
    if (c == '<' || c == '>') {
        // A single < or > must be followed by a space or the end of the text, so "<5" gets the
        // operator error below rather than being split in two.
        if (pos + 1 >= text.size() || text[pos + 1] == ' ') {
            pos += 1;
            return c == '<' ? makeToken(TokenType::OPER_LT, "<") : makeToken(TokenType::OPER_GT, ">");
        }
        if (text[pos + 1] == '=') {
            pos += 2;
            return c == '<' ? makeToken(TokenType::OPER_LTE, "<=") : makeToken(TokenType::OPER_GTE, ">=");
        }
        EVALUATOR_THROW("Unrecognized operator in expression: " + text.substr(pos, kQuoteLength));
    }
    if (text.compare(pos, 2, "||") == 0) {
        pos += 2;
        return makeToken(TokenType::OPER_BOOL_OR, "||");
    }
    if (text.compare(pos, 2, "&&") == 0) {
        pos += 2;
        return makeToken(TokenType::OPER_BOOL_AND, "&&");
    }
    EVALUATOR_THROW("Unrecognized token in expression: " + text.substr(pos, kQuoteLength));
}

// Shared results of all operators. They have static storage, so pointers to them stay valid on the
// evaluation stacks and after an evaluation returns.
const Value kTrue(true);
const Value kFalse(false);

}  // namespace

// Supplies the operator names in evaluation errors. The switch has no default, which lets
// compilers warn when a new token type is not handled; a value outside the enum gives "invalid".
const char* tokenTypeName(TokenType type) {
    switch (type) {
        case TokenType::NONE:
            return "none";
        case TokenType::VALUE:
            return "value";
        case TokenType::VARIABLE:
            return "variable";
        case TokenType::OPER_EQ:
            return "oper_eq";
        case TokenType::OPER_NE:
            return "oper_ne";
        case TokenType::OPER_LT:
            return "oper_lt";
        case TokenType::OPER_GT:
            return "oper_gt";
        case TokenType::OPER_LTE:
            return "oper_lte";
        case TokenType::OPER_GTE:
            return "oper_gte";
        case TokenType::OPER_BOOL_OR:
            return "oper_bool_or";
        case TokenType::OPER_BOOL_AND:
            return "oper_bool_and";
    }
    return "invalid";
}

// Splits the text only; whether operands and operators balance is found out on evaluation. A text
// of nothing but spaces gives an empty formula, which throws when evaluated.
Formula tokenize(const std::string& text) {
    Formula formula;
    size_t pos = 0;
    for (;;) {
        Token token = readToken_(text, pos);
        if (token.type == TokenType::NONE) {
            return formula;
        }
        formula.push_back(std::move(token));
        // Tokens must be separated by spaces, so "$1 5>" fails at the ">" instead of being read as
        // three tokens.
        if (pos < text.size() && text[pos] != ' ') {
            EVALUATOR_THROW("Trailing character after token: " + text.substr(pos, kQuoteLength));
        }
    }
}

namespace {

// The evaluation; a missing variable throws, or with kQuiet gives null. The result points into the
// formula, the map or at a static boolean.
template <bool kQuiet>
const Value* run(const Formula& formula, const VariableMap& variables) {
    // Operands are never modified, so the stack holds pointers into the formula, the variable map and
    // the two boolean results; nothing is copied until the result is returned.
    boost::container::small_vector<const Value*, 16> stack;
    // With $1 = 7, "$1 5 > true &&" makes the stack 7, then 7 5, then true, then true true, and at
    // last true.
    for (const Token& token : formula) {
        switch (token.type) {
            case TokenType::VALUE:
                stack.push_back(&token.value);
                // This continues the for loop, not just the switch, so that only tokens that are
                // not operands reach the code below.
                continue;
            case TokenType::VARIABLE: {
                auto it = variables.find(token.variableId);
                if (it == variables.end()) {
                    // Only a missing variable is quiet. Malformed formulas and failing operators
                    // throw in both modes, and whichever comes first in token order decides the
                    // outcome.
                    if (kQuiet) {
                        return nullptr;
                    }
                    throw UndefinedVariableError(token.text, __FILE__, __LINE__);
                }
                stack.push_back(&it->second);
                continue;
            }
            default:
                break;
        }
        if (stack.size() < 2) {
            EVALUATOR_THROW(std::string("Unexpected ") + tokenTypeName(token.type) +
                            " in expression (expected value or variable)");
        }
        // The right operand was pushed last and so comes off first; swapping the two would reverse
        // < and >. The references stay valid after the pops because the stack holds pointers, not
        // the values.
        const Value& right = *stack.back();
        stack.pop_back();
        const Value& left = *stack.back();
        stack.pop_back();
        bool result = false;
        switch (token.type) {
            case TokenType::OPER_EQ:
                result = left == right;
                break;
            case TokenType::OPER_NE:
                result = left != right;
                break;
            case TokenType::OPER_LT:
                result = left < right;
                break;
            case TokenType::OPER_GT:
                result = left > right;
                break;
            case TokenType::OPER_LTE:
                result = left <= right;
                break;
            case TokenType::OPER_GTE:
                result = left >= right;
                break;
            case TokenType::OPER_BOOL_OR:
                // Both operands are already evaluated at this point; what || and && can skip is
                // the conversion of the right one to a boolean when the left one decides.
                result = left.asBool() || right.asBool();
                break;
            case TokenType::OPER_BOOL_AND:
                result = left.asBool() && right.asBool();
                break;
            default:
                EVALUATOR_THROW(std::string("Unexpected ") + tokenTypeName(token.type) + " in expression");
        }
        stack.push_back(result ? &kTrue : &kFalse);
    }
    if (stack.empty()) {
        // Only an empty formula gets here; it has no result.
        EVALUATOR_THROW("Empty formula");
    }
    const Value* result = stack.back();
    stack.pop_back();
    // Values left over mean too few operators, as in "1 2".
    if (!stack.empty()) {
        EVALUATOR_THROW("Incomplete formula");
    }
    return result;
}

}  // namespace

Value evaluate(const Formula& formula, const VariableMap& variables) {
    // Never dereferences null, since without kQuiet a missing variable throws. The result is
    // copied here because it may point into the caller's formula or map.
    return *run<false>(formula, variables);
}

// An empty optional means that a variable was missing; every other problem still throws.
std::optional<Value> tryEvaluate(const Formula& formula, const VariableMap& variables) {
    const Value* result = run<true>(formula, variables);
    if (result == nullptr) {
        return std::nullopt;
    }
    return *result;
}

}  // namespace Evaluator
}  // namespace Lodrin

namespace Lodrin {
namespace Evaluator {

namespace {

// Order of two values of the common formula types without leaving the inline path: -1, 0, 1, or 2
// when a NaN makes them unordered (every comparison false, != true). False when the pair needs the
// general rules.
constexpr int kUnordered = 2;

// With a NaN all three tests fail, which leaves kUnordered.
inline int orderOf(double l, double r) {
    return l < r ? -1 : (l > r ? 1 : (l == r ? 0 : kUnordered));
}

inline bool fastOrder(const Value& l, const Value& r, int& order) {
    const Type lt = l.getType();
    const Type rt = r.getType();
    if (lt == rt) {
        switch (lt) {
            case Type::UINT:
                order = l.rawUInt() < r.rawUInt() ? -1 : (l.rawUInt() > r.rawUInt() ? 1 : 0);
                return true;
            case Type::INT:
                order = l.rawInt() < r.rawInt() ? -1 : (l.rawInt() > r.rawInt() ? 1 : 0);
                return true;
            case Type::FLOAT:
                order = orderOf(l.rawFloat(), r.rawFloat());
                return true;
            case Type::BOOL:
                // Gives 1 for true against false, so false orders below true.
                order = static_cast<int>(l.rawBool()) - static_cast<int>(r.rawBool());
                return true;
            default:
                return false;
        }
    }
    if (lt == Type::INT && rt == Type::UINT) {
        // A negative INT is below every UINT; a UINT above the signed range is above every INT.
        if (l.rawInt() < 0 || r.rawUInt() > static_cast<uint64_t>(INT64_MAX)) {
            order = -1;
        } else {
            const int64_t ri = static_cast<int64_t>(r.rawUInt());
            order = l.rawInt() < ri ? -1 : (l.rawInt() > ri ? 1 : 0);
        }
        return true;
    }
    // Integers up to 2^53 are exact doubles, so against a float they compare as doubles.
    constexpr uint64_t kExact = uint64_t(1) << 53;
    // Beyond 2^53 the conversion can round: 2^53 + 1 becomes 2^53 and would wrongly equal that
    // float. Such pairs fall through to the general rules.
    if (lt == Type::FLOAT && rt == Type::UINT && r.rawUInt() <= kExact) {
        order = orderOf(l.rawFloat(), static_cast<double>(r.rawUInt()));
        return true;
    }
    if (lt == Type::UINT && rt == Type::FLOAT && l.rawUInt() <= kExact) {
        order = orderOf(static_cast<double>(l.rawUInt()), r.rawFloat());
        return true;
    }
    if (lt == Type::FLOAT && rt == Type::INT && r.rawInt() <= int64_t(kExact) &&
        r.rawInt() >= -int64_t(kExact)) {
        order = orderOf(l.rawFloat(), static_cast<double>(r.rawInt()));
        return true;
    }
    if (lt == Type::INT && rt == Type::FLOAT && l.rawInt() <= int64_t(kExact) &&
        l.rawInt() >= -int64_t(kExact)) {
        order = orderOf(static_cast<double>(l.rawInt()), r.rawFloat());
        return true;
    }
    if (lt == Type::UINT && rt == Type::INT) {
        if (r.rawInt() < 0 || l.rawUInt() > static_cast<uint64_t>(INT64_MAX)) {
            order = 1;
        } else {
            const int64_t li = static_cast<int64_t>(l.rawUInt());
            order = li < r.rawInt() ? -1 : (li > r.rawInt() ? 1 : 0);
        }
        return true;
    }
    return false;
}

}  // namespace

// Translates tokens to ops, simulating the stack depth on the way, then fuses comparisons and
// tries to build steps. The ops and steps keep pointers to the tokens in formula_ and their
// values, so formula_ must not change afterwards.
CompiledFormula::CompiledFormula(Formula formula) : formula_(std::move(formula)) {
    size_t depth = 0;
    size_t maxDepth = 0;
    bool underflow = false;
    ops_.reserve(formula_.size());
    for (const Token& token : formula_) {
        Op op{OP_CONST, 0, &token, &token.value};
        switch (token.type) {
            case TokenType::VALUE:
                ++depth;
                break;
            case TokenType::VARIABLE: {
                op.code = OP_VAR;
                // A variable used twice shares one slot, and slots are numbered by first
                // appearance: "$7 $3 == $7 1 > &&" gives $7 slot 0 and $3 slot 1. Callers must
                // fill the slot array in that order.
                int slot = slotOf(token.variableId);
                if (slot < 0) {
                    slot = static_cast<int>(variableIds_.size());
                    variableIds_.push_back(token.variableId);
                }
                op.slot = static_cast<uint16_t>(slot);
                ++depth;
                break;
            }
            default:
                // Maps token type 3 to OP_EQ and the following types to the codes after it, so the
                // operator token types and the op codes must be kept in the same order.
                op.code = static_cast<uint8_t>(OP_EQ + (static_cast<int>(token.type) - 3));
                if (depth < 2) {
                    underflow = true;
                } else {
                    --depth;
                }
                break;
        }
        maxDepth = std::max(maxDepth, depth);
        ops_.push_back(op);
    }
    // This is what lets evaluate() run without checks on its stack. A formula that is malformed or
    // too deep goes to the general evaluation instead, which also raises the proper error.
    fast_ = !underflow && depth == 1 && maxDepth <= kMaxDepth;
    std::vector<Op> fused;
    for (size_t i = 0; i < ops_.size(); ++i) {
        // Two pushes directly before a comparison must be its operands, so "$1 5 >" shrinks from
        // three ops to one. This can only lower the depth, so the maxDepth test above still holds.
        if (i + 2 < ops_.size() && ops_[i + 2].code >= OP_EQ && ops_[i + 2].code <= OP_GTE) {
            const Op& a = ops_[i];
            const Op& b = ops_[i + 1];
            if (a.code == OP_VAR && b.code == OP_CONST) {
                fused.push_back(Op{static_cast<uint8_t>(OP_VAR_CONST + ops_[i + 2].code - OP_EQ), a.slot,
                                   a.token, b.constant});
                // Together with the loop's own increment this skips all three ops that were fused.
                i += 2;
                continue;
            }
            if (a.code == OP_CONST && b.code == OP_VAR) {
                // The constant stays on the left: "5 $1 <" means 5 < $1, and the side is encoded
                // in the op code. The variable's token is kept for the error message.
                fused.push_back(Op{static_cast<uint8_t>(OP_CONST_VAR + ops_[i + 2].code - OP_EQ), b.slot,
                                   b.token, a.constant});
                i += 2;
                continue;
            }
        }
        fused.push_back(ops_[i]);
    }
    ops_ = std::move(fused);
    buildSteps_();
}

// Returns the index at which callers must place the variable's value, or -1 if the formula does
// not use it.
int CompiledFormula::slotOf(uint16_t variableId) const {
    for (size_t i = 0; i < variableIds_.size(); ++i) {
        if (variableIds_[i] == variableId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const Value& CompiledFormula::evaluateSlow_(const Value* const* slots) const {
    VariableMap variables;
    for (size_t i = 0; i < variableIds_.size(); ++i) {
        // An empty slot is left out of the map, so the general evaluation throws for that variable
        // if it gets that far.
        if (slots[i] != nullptr) {
            variables.emplace(variableIds_[i], *slots[i]);
        }
    }
    // Stored in a member because the method returns a reference. The next evaluation that writes
    // slowResult_ overwrites it.
    slowResult_ = Evaluator::evaluate(formula_, variables);
    return slowResult_;
}

namespace {

// Comparison n of OP_EQ ... OP_GTE (0 ==, 1 !=, 2 <, 3 >, 4 <=, 5 >=).
template <int N, typename T>
inline bool direct(T l, T r) {
    // For doubles these are IEEE comparisons, false with a NaN except !=, as the general rules say.
    switch (N) {
        case 0:
            return l == r;
        case 1:
            return l != r;
        case 2:
            return l < r;
        case 3:
            return l > r;
        case 4:
            return l <= r;
        default:
            return l >= r;
    }
}

// Tries the cheapest way first: equal simple types directly, then mixed numbers through
// fastOrder(), and last the operators of Value, which take strings and integers beyond 2^53
// against floats.
template <int N>
inline bool compare(const Value& left, const Value& right) {
    if (left.getType() == right.getType()) {
        switch (left.getType()) {
            case Type::UINT:
                return direct<N>(left.rawUInt(), right.rawUInt());
            case Type::INT:
                return direct<N>(left.rawInt(), right.rawInt());
            case Type::FLOAT:
                return direct<N>(left.rawFloat(), right.rawFloat());
            case Type::BOOL:
                return direct<N>(static_cast<int>(left.rawBool()), static_cast<int>(right.rawBool()));
            default:
                break;
        }
    }
    int order = 0;
    if (fastOrder(left, right, order)) {
        // An unordered pair has order 2, so the tests are written to make it fail everything but
        // !=. That is why > asks for exactly 1 instead of order > 0.
        switch (N) {
            case 0:
                return order == 0;
            case 1:
                return order != 0;
            case 2:
                return order < 0;
            case 3:
                return order == 1;
            case 4:
                return order <= 0;
            default:
                return order == 0 || order == 1;
        }
    }
    switch (N) {
        case 0:
            return left == right;
        case 1:
            return left != right;
        case 2:
            return left < right;
        case 3:
            return left > right;
        case 4:
            return left <= right;
        default:
            return left >= right;
    }
}

inline bool truth(const Value& v) {
    return v.getType() == Type::BOOL ? v.rawBool() : v.asBool();
}

// Kept out of line so that the throwing code is not copied into each place where slotValue() is
// inlined.
[[noreturn]] __attribute__((noinline)) void throwUndefined(const Token* token) {
    throw UndefinedVariableError(token->text, __FILE__, __LINE__);
}

// A null slot means that the variable has no value. The token serves only to name it in the error.
inline const Value& slotValue(const Value* const* slots, uint16_t slot, const Token* token) {
    const Value* v = slots[slot];
    if (__builtin_expect(v == nullptr, 0)) {
        throwUndefined(token);
    }
    return *v;
}

inline const Value* boolean(bool b) {
    return b ? &kTrue : &kFalse;
}

}  // namespace

// Covers comparison N in its three forms. The plain one pops the right operand and overwrites the
// left one in place; the fused ones take no operand from the stack and push one result.
#define COMPARISON_CASES(N)                                                                    \
    case OP_EQ + N: {                                                                          \
        const Value& right = *stack[--top];                                                    \
        stack[top - 1] = boolean(compare<N>(*stack[top - 1], right));                          \
        break;                                                                                 \
    }                                                                                          \
    case OP_VAR_CONST + N:                                                                     \
        stack[top++] = boolean(compare<N>(slotValue(slots, op.slot, op.token), *op.constant)); \
        break;                                                                                 \
    case OP_CONST_VAR + N:                                                                     \
        stack[top++] = boolean(compare<N>(*op.constant, slotValue(slots, op.slot, op.token))); \
        break;

namespace {

// The less common type pairs of compareStep(). Being out of line, it keeps the general comparison
// from being expanded into every case of the switch in step_().
template <int N, bool VariableLeft>
__attribute__((noinline)) bool compareMixed(const Value& v, const Value& c) {
    return VariableLeft ? compare<N>(v, c) : compare<N>(c, v);
}

// T is the type of the constant c, which buildSteps_() has encoded in the step's kind. So c can be
// read raw without a check, and only the variable's type is tested at run time.
template <int N, Type T, bool VariableLeft>
inline bool compareStep(const Value& v, const Value& c) {
    if (__builtin_expect(v.getType() != T, 0)) {
        // A signed variable against an unsigned literal such as 0, the usual way a limit is written.
        if (T == Type::UINT && v.getType() == Type::INT && c.rawUInt() <= static_cast<uint64_t>(INT64_MAX)) {
            // The bound checked above makes the cast exact, and comparing as signed keeps -1 below
            // 0, whereas an unsigned comparison would make it the largest value.
            const int64_t ci = static_cast<int64_t>(c.rawUInt());
            return VariableLeft ? direct<N>(v.rawInt(), ci) : direct<N>(ci, v.rawInt());
        }
        return compareMixed<N, VariableLeft>(v, c);
    }
    switch (T) {
        case Type::UINT:
            return VariableLeft ? direct<N>(v.rawUInt(), c.rawUInt()) : direct<N>(c.rawUInt(), v.rawUInt());
        case Type::INT:
            return VariableLeft ? direct<N>(v.rawInt(), c.rawInt()) : direct<N>(c.rawInt(), v.rawInt());
        case Type::FLOAT:
            return VariableLeft ? direct<N>(v.rawFloat(), c.rawFloat())
                                : direct<N>(c.rawFloat(), v.rawFloat());
        default: {
            const int vb = static_cast<int>(v.rawBool());
            const int cb = static_cast<int>(c.rawBool());
            return VariableLeft ? direct<N>(vb, cb) : direct<N>(cb, vb);
        }
    }
}

}  // namespace

#define STEP_CASE(K, N, T, L) \
    case K:                   \
        return compareStep<N, T, L>(v, c);
#define STEP_CASES_OF_TYPE(K, T, L) \
    STEP_CASE(K, 0, T, L)           \
    STEP_CASE(K + 1, 1, T, L)       \
    STEP_CASE(K + 2, 2, T, L)       \
    STEP_CASE(K + 3, 3, T, L)       \
    STEP_CASE(K + 4, 4, T, L)       \
    STEP_CASE(K + 5, 5, T, L)
// Lays out 24 kinds for each side: four types of six comparisons each. The offsets must match the
// formula for kind in buildSteps_().
#define STEP_CASES_OF_SIDE(K, L)               \
    STEP_CASES_OF_TYPE(K, Type::UINT, L)       \
    STEP_CASES_OF_TYPE(K + 6, Type::INT, L)    \
    STEP_CASES_OF_TYPE(K + 12, Type::FLOAT, L) \
    STEP_CASES_OF_TYPE(K + 18, Type::BOOL, L)

__attribute__((always_inline)) inline bool CompiledFormula::step_(const Step& step,
                                                                  const Value* const* slots) {
    const Value& v = slotValue(slots, step.slot, step.token);
    const Value& c = *step.constant;
    switch (step.kind) {
        STEP_CASES_OF_SIDE(0, true)
        STEP_CASES_OF_SIDE(24, false)
    }
    return compareMixed<0, true>(v, c);  // not reached: kind is below 48
}

#undef STEP_CASES_OF_SIDE
#undef STEP_CASES_OF_TYPE
#undef STEP_CASE

// Leaving early keeps steps_ empty, which makes evaluate() and test() fall back to the other
// forms. The steps are therefore collected locally and stored only once the whole formula has
// qualified.
void CompiledFormula::buildSteps_() {
    if (!fast_) {
        return;
    }
    // Only chains that join each comparison to the result so far (c1 c2 && c3 || ...), the form
    // predicates are written in; they need no stack.
    std::vector<Step> steps;
    for (size_t i = 0; i < ops_.size(); ++i) {
        const Op& op = ops_[i];
        const bool variableLeft = op.code >= OP_VAR_CONST && op.code < OP_CONST_VAR;
        const bool constantLeft = op.code >= OP_CONST_VAR && op.code < OP_CONST_VAR + 6;
        if (!variableLeft && !constantLeft) {
            return;
        }
        const int comparison = op.code - (variableLeft ? OP_VAR_CONST : OP_CONST_VAR);
        int type = 0;
        switch (op.constant->getType()) {
            case Type::UINT:
                type = 0;
                break;
            case Type::INT:
                type = 1;
                break;
            case Type::FLOAT:
                type = 2;
                break;
            case Type::BOOL:
                type = 3;
                break;
            default:
                return;
        }
        bool isAnd = false;
        if (i != 0) {
            // From the second comparison on, a join must follow at once. "$1 5 > $2 3 < &&"
            // qualifies, but "$1 5 > $2 3 < $3 1 == && ||" does not, because it needs two open
            // results at the same time.
            if (i + 1 >= ops_.size() || (ops_[i + 1].code != OP_AND && ops_[i + 1].code != OP_OR)) {
                return;
            }
            isAnd = ops_[i + 1].code == OP_AND;
            ++i;
        }
        // A variable on the left compared by > with a FLOAT constant gives 0 + 2 * 6 + 3 = 15; the
        // largest kind is 24 + 18 + 5 = 47.
        steps.push_back(Step{static_cast<uint8_t>((variableLeft ? 0 : 24) + type * 6 + comparison), isAnd,
                             op.slot, op.token, op.constant});
    }
    steps_ = std::move(steps);
}

bool CompiledFormula::runSteps_(const Value* const* slots) const {
    // The first step joins false by ||. Every comparison is made, as the general path does, so
    // errors come in the same order.
    bool result = false;
    for (const Step& step : steps_) {
        const bool next = step_(step, slots);
        // Joins strictly from left to right, without precedence. True, false and true joined by &&
        // and then || go true, false, true.
        result = step.isAnd ? (result && next) : (result || next);
    }
    return result;
}

const Value* CompiledFormula::tryEvaluate(const Value* const* slots) const {
    for (size_t i = 0; i < variableIds_.size(); ++i) {
        if (slots[i] == nullptr) {
            // Rare (a formula waiting for its variables), so the general evaluation decides whether
            // an error comes before the missing variable.
            VariableMap variables;
            for (size_t j = 0; j < variableIds_.size(); ++j) {
                if (slots[j] != nullptr) {
                    variables.emplace(variableIds_[j], *slots[j]);
                }
            }
            const Value* result = run<true>(formula_, variables);
            if (result == nullptr) {
                return nullptr;
            }
            // The result may point into the local map, so it is copied to the member before the
            // map is destroyed.
            slowResult_ = *result;
            return &slowResult_;
        }
    }
    return &evaluate(slots);
}

// With steps the plain bool is returned directly; otherwise the result of evaluate() is converted,
// which also covers formulas that are a single variable or constant.
bool CompiledFormula::test(const Value* const* slots) const {
    if (!steps_.empty()) {
        return runSteps_(slots);
    }
    return evaluate(slots).asBool();
}

// The reference can point to a slot's value, a constant of the formula, a shared boolean or
// slowResult_, so it must be used before any of these goes away or changes. A null slot throws
// here, unlike in tryEvaluate().
const Value& CompiledFormula::evaluate(const Value* const* slots) const {
    if (!steps_.empty()) {
        return *boolean(runSteps_(slots));
    }
    if (!fast_) {
        return evaluateSlow_(slots);
    }
    // Pushes and pops are unchecked; fast_ guarantees that the depth stays within kMaxDepth and
    // that each operator finds its operands.
    const Value* stack[kMaxDepth];
    size_t top = 0;
    for (const Op& op : ops_) {
        switch (op.code) {
            case OP_CONST:
                stack[top++] = op.constant;
                break;
            case OP_VAR:
                stack[top++] = &slotValue(slots, op.slot, op.token);
                break;
            case OP_OR: {
                const Value& right = *stack[--top];
                stack[top - 1] = boolean(truth(*stack[top - 1]) || truth(right));
                break;
            }
            case OP_AND: {
                const Value& right = *stack[--top];
                stack[top - 1] = boolean(truth(*stack[top - 1]) && truth(right));
                break;
            }
                COMPARISON_CASES(0)
                COMPARISON_CASES(1)
                COMPARISON_CASES(2)
                COMPARISON_CASES(3)
                COMPARISON_CASES(4)
                COMPARISON_CASES(5)
        }
    }
    // fast_ also requires a final depth of one, so this is the only value left.
    return *stack[0];
}

#undef COMPARISON_CASES

}  // namespace Evaluator
}  // namespace Lodrin
