/*
 * Checks that a result holds either a value or an error text, for plain, move-only and absent
 * values.
 */
#include "result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

using namespace Fenlo;

namespace {

// The digit and length tests run before std::stoi, so it sees at most five digits and cannot
// throw. "65536" passes both tests and fails on the range.
Result<int> ParsePort(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5 ||
        std::stoi(text) > 65535) {
        return Fail("not a port: " + text);
    }
    return std::stoi(text);
}

}  // namespace

TEST(Result, HoldsTheValueOrTheReason) {
    const Result<int> port = ParsePort("8883");
    ASSERT_TRUE(port.ok());
    EXPECT_TRUE(static_cast<bool>(port));
    EXPECT_EQ(port.value(), 8883);
    EXPECT_EQ(port.error(), "");

    const Result<int> bad = ParsePort("65536");
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error(), "not a port: 65536");
    // Reading the value of a failure throws instead of returning a default.
    EXPECT_THROW(bad.value(), std::bad_variant_access);
}

TEST(Result, TellsAStringValueFromAFailure) {
    const Result<std::string> empty = std::string();
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), "");
    // An empty reason is still a failure, so an empty error() does not prove success.
    const Result<std::string> failed = Fail("");
    EXPECT_FALSE(failed.ok());
}

TEST(Result, HandsOverAMoveOnlyValue) {
    Result<std::unique_ptr<int>> held = std::make_unique<int>(7);
    ASSERT_TRUE(held);
    // A unique_ptr cannot be copied, so value() is called on an rvalue to move the pointer out.
    std::unique_ptr<int> taken = std::move(held).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 7);

    const Result<std::unique_ptr<int>> failed = Fail("no key");
    EXPECT_EQ(failed.error(), "no key");
}

TEST(Result, ReportsSuccessOrFailureWithoutAValue) {
    const Result<> done;
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(done.error(), "");
    const Result<void> failed = Fail("cannot rename fenlo.conf.tmp to fenlo.conf: Permission denied");
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot rename fenlo.conf.tmp to fenlo.conf: Permission denied");
}
