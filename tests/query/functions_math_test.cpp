/*
 * Checks the numeric functions: abs, rounding, sign, roots, logarithms, trigonometry, powers, the
 * constants and rand. Fixed results are tables for expectCalls, and the sign of zero is checked
 * apart from them. rand is checked by its range, its spread and its independence between threads.
 */
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "function_support.hpp"

namespace graph::query::expressions::test {
namespace {

const PropertyValue null;
constexpr double kPi = 3.141592653589793;
const double kNaN = std::nan("");

// Only integers keep their type: text -2 gives the double 2.0 and true gives 1.0.
TEST(MathFunctions, AbsKeepsIntegersAndConvertsTheRest) {
    expectCalls({
        {"abs", {-5}, 5},
        {"abs", {-5.5}, 5.5},
        {"abs", {"-2"}, 2.0},
        {"abs", {true}, 1.0},
        {"abs", {null}, null},
        {"abs", {int64_t{std::numeric_limits<int64_t>::max()}}, int64_t{std::numeric_limits<int64_t>::max()}},
        // No positive counterpart: an error, as negation gives.
        {"abs", {int64_t{std::numeric_limits<int64_t>::min()}}, null, "Integer overflow"},
        {"abs", {L({1})}, null, "Cannot convert LIST to DOUBLE"},
    });
    // -0.0 compares equal to 0.0, so only the sign bit shows that abs cleared it.
    const PropertyValue negativeZero = callFunction("abs", {-0.0});
    EXPECT_FALSE(std::signbit(negativeZero.get<double>()));
}

// round takes halves away from zero (2.5 gives 3.0, -0.5 gives -1.0) and returns a double even for
// an integer, while sign returns an integer. Arguments outside the domain of sqrt, log, asin or
// acos give null, but a NaN argument to log stays NaN, and so does the result of pow for -8 to the
// power 1/3.
TEST(MathFunctions, RoundingSignAndDomains) {
    expectCalls({
        {"ceil", {1.2}, 2.0},
        {"floor", {-1.2}, -2.0},
        {"floor", {-0.5}, -1.0},
        {"round", {2}, 2.0},
        {"round", {0.5}, 1.0},
        {"round", {-0.5}, -1.0},
        {"round", {2.5}, 3.0},
        {"sign", {-3}, -1},
        {"sign", {0.0}, 0},
        {"sign", {-0.0}, 0},
        {"sign", {kNaN}, 0},
        {"sign", {"7"}, 1},
        {"sqrt", {-1}, null},
        {"sqrt", {"4"}, 2.0},
        {"sqrt", {"four"}, null, "Cannot convert string 'four' to double"},
        {"log", {0}, null},
        {"log10", {-1}, null},
        {"log10", {1000}, 3.0},
        {"log", {kNaN}, kNaN},
        {"asin", {1.0000001}, null},
        {"acos", {-2}, null},
        {"asin", {1}, kPi / 2},
        {"atan2", {1, 0}, kPi / 2},
        {"atan2", {0, -1}, kPi},
        {"pow", {2, 10}, 1024.0},
        {"pow", {-8, 1 / 3.0}, kNaN},
        {"pow", {null, 2}, null},
        {"pow", {"x", L({})}, null, "Cannot convert string 'x' to double"},
        {"exp", {0}, 1.0},
        {"cos", {0}, 1.0},
        {"pi", {}, kPi},
        {"e", {}, 2.718281828459045},
        {"sqrt", {null}, null},
    });
    // Here the sign of zero has to survive: the root of -0.0 and the ceiling of -0.5 are both
    // -0.0.
    EXPECT_TRUE(std::signbit(callFunction("sqrt", {-0.0}).get<double>()));
    EXPECT_TRUE(std::signbit(callFunction("ceil", {-0.5}).get<double>()));
}

TEST(MathFunctions, RandIsInTheUnitIntervalAndPerThread) {
    std::set<double> seen;
    for (int i = 0; i < 1000; ++i) {
        const double r = callFunction("rand", {}).get<double>();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
        seen.insert(r);
    }
    // Allows a few repeated values, so chance alone does not fail the test.
    EXPECT_GT(seen.size(), 990u);

    // Each thread seeds its own engine: the two sequences differ.
    std::vector<double> a, b;
    // Each thread fills its own vector, so no lock is needed; both are read only after the joins.
    std::thread first([&] {
        for (int i = 0; i < 8; ++i) a.push_back(callFunction("rand", {}).get<double>());
    });
    std::thread second([&] {
        for (int i = 0; i < 8; ++i) b.push_back(callFunction("rand", {}).get<double>());
    });
    first.join();
    second.join();
    // Eight values are compared at once, so a single chance match does no harm.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace graph::query::expressions::test
