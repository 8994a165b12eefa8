/*
 * Checks the way from the text of a postfix formula to its value: splitting into tokens,
 * evaluation against a map of numbered variables, and a compiled form that has to behave the same.
 * Operands come before their operator, so "$1 5 >" asks whether variable 1 is above 5. Errors are
 * compared by their full message, which makes the wording part of the contract. The last test runs
 * many formula shapes over pairs of sample values and holds the compiled form to plain evaluation,
 * so a change in behaviour has to reach both.
 */
#include "liblodrin/evaluatorexpression.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "evaluatortestvalues.h"

using namespace Lodrin::Evaluator;

using namespace EvaluatorTest;

namespace {

// Joins both stages, so an error seen through this helper can come from the tokeniser as well as
// from evaluation.
Value run(const std::string& formula, const VariableMap& variables = {}) {
    return evaluate(tokenize(formula), variables);
}

}  // namespace

TEST(EvaluatorExpression, TokenisesValuesVariablesAndOperators) {
    Formula f = tokenize(
        "  $12 -5 1.5 18446744073709551615 \"a\\\"b\\\\c\\nd\\re\" true false == != < > <= >= || &&");
    std::vector<TokenType> kinds;
    std::vector<std::string> texts;
    for (const Token& t : f) {
        kinds.push_back(t.type);
        texts.push_back(t.text);
    }
    EXPECT_EQ(kinds, (std::vector<TokenType>{
                         TokenType::VARIABLE, TokenType::VALUE, TokenType::VALUE, TokenType::VALUE,
                         TokenType::VALUE, TokenType::VALUE, TokenType::VALUE, TokenType::OPER_EQ,
                         TokenType::OPER_NE, TokenType::OPER_LT, TokenType::OPER_GT, TokenType::OPER_LTE,
                         TokenType::OPER_GTE, TokenType::OPER_BOOL_OR, TokenType::OPER_BOOL_AND}));
    EXPECT_EQ(texts[0], "$12");
    EXPECT_EQ(f[0].variableId, 12);
    // The sign decides the type: -5 becomes an int, while a plain 5 is a uint, as the cast errors
    // further down show.
    EXPECT_EQ(f[1].value.getType(), Type::INT);
    EXPECT_EQ(f[1].value.asInt(), -5);
    EXPECT_EQ(f[2].value.asFloat(), 1.5);
    // This is 2^64 - 1, the largest literal that fits; the next number up is refused in the test
    // below.
    EXPECT_EQ(f[3].value.asUInt(), 18446744073709551615u);
    EXPECT_EQ(f[4].value.asString(), "a\"b\\c\nd\re");
    // The token text keeps quotes and backslashes as written in the formula, while the value holds
    // the decoded characters.
    EXPECT_EQ(texts[4], "\"a\\\"b\\\\c\\nd\\re\"");
    EXPECT_TRUE(f[5].value.asBool());
    EXPECT_FALSE(f[6].value.asBool());
    EXPECT_EQ(texts[14], "&&");
    EXPECT_TRUE(tokenize("").empty());
    EXPECT_TRUE(tokenize("   ").empty());
    // 65535 is the highest variable ID, and 65536 is refused below.
    EXPECT_EQ(tokenize("$0 $65535")[1].variableId, 65535);
}

TEST(EvaluatorExpression, RefusesMalformedFormulasWithTheirMessages) {
    struct Case {
        const char* formula;
        const char* message;
    };
    // Most messages quote the rest of the formula from the point of failure, cut after 15
    // characters: "x123456789012345678" is shown as x and 14 digits. An invalid value is quoted
    // alone and in full, so the 20 digits of 18446744073709551616 all appear, and "1 - 2" reports
    // just the minus.
    const std::vector<Case> cases = {
        {"$1 <5", "Unrecognized operator in expression: <5"},
        {"$1<5", "Trailing character after token: <5"},
        {"$1 5 >=x", "Trailing character after token: x"},
        {"$70000 1 ==", "Invalid variable ID in expression: $70000 1 =="},
        {"$65536", "Invalid variable ID in expression: $65536"},
        {"$ 1", "Invalid variable ID in expression: $ 1"},
        {"$x", "Invalid variable ID in expression: $x"},
        {"-", "Invalid value in expression: -"},
        {"1 - 2", "Invalid value in expression: -"},
        {"18446744073709551616", "Invalid value in expression: 18446744073709551616"},
        {"-9223372036854775809", "Invalid value in expression: -9223372036854775809"},
        {"-.", "Invalid value in expression: -."},
        {"1.2.3", "Trailing character after token: .3"},
        {"5x", "Trailing character after token: x"},
        {"truex", "Trailing character after token: x"},
        {"\"a\\tb\" 1 ==", "Unrecognized escape symbol 't' in expression: \"a\\tb\" 1 =="},
        {"\"abc", "Unterminated string literal in expression: \"abc"},
        {"\"abc\\", "Unterminated string literal in expression: \"abc\\"},
        {"\"0123456789abcdefghij", "Unterminated string literal in expression: \"0123456789abcd"},
        {"\"a\"b", "Trailing character after token: b"},
        {"1 = 1", "Unrecognized operator in expression: = 1"},
        {"1 1 !x", "Unrecognized operator in expression: !x"},
        {"1 1 <>", "Unrecognized operator in expression: <>"},
        {"1 1 |", "Unrecognized token in expression: |"},
        {"1 1 & 2", "Unrecognized token in expression: & 2"},
        {"abc", "Unrecognized token in expression: abc"},
        {"1 2 ||| 3", "Trailing character after token: | 3"},
        {"$1 0123456789abcdefghij", "Trailing character after token: abcdefghij"},
        {"x123456789012345678", "Unrecognized token in expression: x12345678901234"},
    };
    // Tokens must be parted by blanks. In "$1<5" the variable ends at "<", which is then a
    // trailing character, while in "$1 <5" the operator itself is not recognised. A number stops
    // at its second dot, so "1.2.3" reads 1.2 and trips over ".3".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        // A formula accepted by mistake gives an empty message here and so fails the comparison.
        EXPECT_EQ(errorOf([&] { tokenize(c.formula); }), c.message);
    }
}

TEST(EvaluatorExpression, EvaluatesPostfixFormulas) {
    struct Case {
        const char* formula;
        VariableMap variables;
        bool expected;
    };
    const VariableMap seven = {{1, Value(uint64_t(7))}};
    // In "true 5 ||" and "false 5 &&" the left operand settles the result, so the 5 is never cast
    // to bool. The row with 0 and -5 needs a comparison by mathematical value: -5 turned into a
    // uint would be huge and the answer would flip. For "$1 true == $2 0 > &&" with true and 3,
    // both comparisons give true and && joins them; with -3 the second one gives false.
    const std::vector<Case> cases = {
        {"$1 5 >", seven, true},
        {"$1 5 <", seven, false},
        {"$1 7 <=", seven, true},
        {"$1 7 >=", seven, true},
        {"$1 7 !=", seven, false},
        {"$1 -5 >", {{1, Value(uint64_t(0))}}, true},
        {"$1 -5 ==", {{1, Value(uint64_t(0))}}, false},
        {"1.5 1 >", {}, true},
        {"true false ||", {}, true},
        {"true false &&", {}, false},
        {"true 5 ||", {}, true},
        {"false 5 &&", {}, false},
        {"$1 true == $2 0 > &&", {{1, Value(true)}, {2, Value(int64_t(3))}}, true},
        {"$1 true == $2 0 > &&", {{1, Value(true)}, {2, Value(int64_t(-3))}}, false},
        {"\"ab\" \"b\" <", {}, true},
        {"\"a\\\"\" $4 ==", {{4, Value("a\"")}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        Value v = run(c.formula, c.variables);
        // This stops the test before asBool(), which throws for a value of another type.
        ASSERT_EQ(v.getType(), Type::BOOL);
        EXPECT_EQ(v.asBool(), c.expected);
    }
    // A lone operand is a complete formula and keeps its own type; the result need not be a bool.
    EXPECT_EQ(run("$1", seven).asUInt(), 7u);
    EXPECT_EQ(run("\"x\"").asString(), "x");
}

TEST(EvaluatorExpression, RefusesFormulasThatCannotBeEvaluated) {
    struct Case {
        const char* formula;
        const char* message;
    };
    // An operator that finds fewer than two operands before it is reported by name, which is how
    // infix text such as "$1 > 5" fails. "$1 5" fails the other way round, with two values left
    // and no operator to join them. "true 5 &&" and "false 5 ||" have to look at the right
    // operand, and there the 5 cannot be cast. An empty text passes the tokeniser and is refused
    // only by evaluation.
    const std::vector<Case> cases = {
        {"$1 > 5", "Unexpected oper_gt in expression (expected value or variable)"},
        {"==", "Unexpected oper_eq in expression (expected value or variable)"},
        {"1 &&", "Unexpected oper_bool_and in expression (expected value or variable)"},
        {"$1 5", "Incomplete formula"},
        {"\"1\" 1 ==", "Invalid types for operator: str == uint"},
        {"true 5 &&", "Cannot cast uint to bool"},
        {"false 5 ||", "Cannot cast uint to bool"},
        {"5 true ||", "Cannot cast uint to bool"},
        {"", "Empty formula"},
    };
    const VariableMap variables = {{1, Value(uint64_t(7))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        EXPECT_EQ(errorOf([&] { run(c.formula, variables); }), c.message);
    }
}

TEST(EvaluatorExpression, ReportsUndefinedVariablesWithTheirOwnError) {
    // With $1 set to 7 the first comparison succeeds and $3 is the first variable missing. With no
    // variables at all, $1 is named instead.
    Formula f = tokenize("$1 5 > $3 2 < &&");
    try {
        evaluate(f, {{1, Value(uint64_t(7))}});
        FAIL() << "no error";
    } catch (const UndefinedVariableError& e) {
        EXPECT_STREQ(e.what(), "Undefined variable: $3");
    }
    // Also catchable as the general evaluator error.
    EXPECT_EQ(errorOf([&] { evaluate(f, {}); }), "Undefined variable: $1");
    // The quiet form gives no value instead, and still the errors that come first.
    EXPECT_FALSE(tryEvaluate(f, {{1, Value(uint64_t(7))}}));
    EXPECT_FALSE(tryEvaluate(f, {}));
    // Both variables are present: 7 > 5 and 1 < 2 are true, so && gives true.
    EXPECT_EQ(tryEvaluate(f, {{1, Value(uint64_t(7))}, {3, Value(uint64_t(1))}})->asBool(), true);
    EXPECT_EQ(errorOf([&] { tryEvaluate(tokenize("\"a\" 1 == $3 &&"), {}); }),
              "Invalid types for operator: str == uint");
}

TEST(EvaluatorExpression, NamesTokenKinds) {
    // The same spelling shows up in messages such as "Unexpected oper_gt in expression", so
    // renaming a kind changes error texts too.
    EXPECT_STREQ(tokenTypeName(TokenType::NONE), "none");
    EXPECT_STREQ(tokenTypeName(TokenType::VARIABLE), "variable");
    EXPECT_STREQ(tokenTypeName(TokenType::OPER_LTE), "oper_lte");
    EXPECT_STREQ(tokenTypeName(TokenType::OPER_BOOL_OR), "oper_bool_or");
}

// The compiled form takes fast paths for common type pairs; over every pair, edge value and malformed
// shape it must give what evaluate() gives: the same result and type, or the same error.
TEST(EvaluatorExpression, CompiledFormulasAgreeWithEvaluation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; it would round to the float
    // 9007199254740992.0 in the same list. A fast path that turns both sides into doubles would
    // call them equal and fail here. NaN catches paths that derive one operator by negating
    // another, since <, > and == are all false for it.
    const std::vector<Value> values = {U(0),
                                       U(10),
                                       U(9007199254740993u),
                                       U(18446744073709551615u),
                                       I(-1),
                                       I(10),
                                       I(-9007199254740993),
                                       I(std::numeric_limits<int64_t>::min()),
                                       F(10.0),
                                       F(-0.5),
                                       F(nan),
                                       F(1e300),
                                       F(9007199254740992.0),
                                       B(true),
                                       B(false),
                                       S("a"),
                                       S(""),
                                       Value()};
    // $3 is never given a value, so shapes that use it cover undefined variables. "$1 $2", "$1 =="
    // and the empty text are malformed on purpose.
    const std::vector<std::string> shapes = {
        "$1 $2 ==", "$1 $2 !=", "$1 $2 <", "$1 $2 >", "$1 $2 <=", "$1 $2 >=", "$1 $2 &&", "$1 $2 ||",
        "$1 10 > $2 0 > &&", "$1 10.5 < $2 -3 >= ||", "$1", "$1 $2", "$1 ==", "$3 $1 ==", "$1 $3 >", "",
        // variables against constants of every type, on both sides, alone and joined
        "$1 10 ==", "$1 10 !=", "10 $1 <", "10 $1 >", "$1 -3 <=", "-3 $1 >=", "$1 10.5 >",
        "0.5 $1 !=", "$1 true ==", "false $1 !=", "$1 true <", "$1 \"a\" ==", "$1 0 > $2 true == ||",
        "$1 -1 >= $2 0.5 < && $1 3 != ||", "$1 10 > $2 0 > && $1 1 == &&",
        "$1 10 > $2 0 > $1 1 ==", "$1 1 > && $2 2 <", "$1 1 > $2 2 < || true &&"};
    for (const std::string& text : shapes) {
        const Formula formula = tokenize(text);
        // Built outside any try block: compiling a malformed formula must not throw, as its error
        // belongs to evaluation.
        const CompiledFormula compiled(formula);
        for (const Value& a : values) {
            for (const Value& b : values) {
                VariableMap variables = {{1, a}, {2, b}};
                // Slots go by position in variableIds(), not by variable ID, and a null pointer
                // marks an undefined variable. The pointers lead into the map above, which has to
                // stay unchanged until the last compiled call of this pass.
                std::vector<const Value*> slots;
                for (uint16_t id : compiled.variableIds()) {
                    auto it = variables.find(id);
                    slots.push_back(it == variables.end() ? nullptr : &it->second);
                }
                // An empty text means that the call succeeded.
                std::string expectedError, actualError;
                Value expected, actual;
                try {
                    expected = evaluate(formula, variables);
                } catch (const RuntimeError& e) {
                    expectedError = e.what();
                }
                try {
                    actual = compiled.evaluate(slots.data());
                } catch (const RuntimeError& e) {
                    actualError = e.what();
                }
                // tryEvaluate() is evaluate() with no value for an undefined variable.
                std::string quietError;
                const Value* quiet = nullptr;
                try {
                    quiet = compiled.tryEvaluate(slots.data());
                } catch (const RuntimeError& e) {
                    quietError = e.what();
                }
                // Searching backwards from position 0 can only match at the start, so this is a
                // prefix test.
                const bool undefined = expectedError.rfind("Undefined variable: ", 0) == 0;
                // test() is evaluate() and a cast to bool.
                std::string expectedTestError, actualTestError;
                // Both flags start out false, so after an error on both sides they still compare
                // equal.
                bool expectedTest = false, actualTest = false;
                try {
                    expectedTest = evaluate(formula, variables).asBool();
                } catch (const RuntimeError& e) {
                    expectedTestError = e.what();
                }
                try {
                    actualTest = compiled.test(slots.data());
                } catch (const RuntimeError& e) {
                    actualTestError = e.what();
                }
                const std::string where =
                    text + " with " + typeName(a.getType()) + ", " + typeName(b.getType());
                ASSERT_EQ(actualError, expectedError) << where;
                ASSERT_EQ(actualTestError, expectedTestError) << where;
                ASSERT_EQ(actualTest, expectedTest) << where;
                // An undefined variable is the one failure that the quiet form does not throw; any
                // other error must come through with the same text.
                ASSERT_EQ(quietError, undefined ? "" : expectedError) << where;
                // Null goes with every failure, thrown or quiet, and with nothing else.
                ASSERT_EQ(quiet == nullptr, !expectedError.empty()) << where;
                if (quiet != nullptr) {
                    ASSERT_EQ(quiet->getType(), expected.getType()) << where;
                }
                if (expectedError.empty()) {
                    ASSERT_EQ(actual.getType(), expected.getType()) << where;
                    // Only bool results are compared by value; others, as from "$1" alone, are
                    // held to their type. A plain == would fail for the NaN sample, which does not
                    // equal itself.
                    if (expected.getType() == Type::BOOL) {
                        ASSERT_EQ(actual.asBool(), expected.asBool()) << where;
                    }
                }
            }
        }
    }
}
