// The math family. Arguments convert through EvaluationContext::toDouble;
// domain errors give null, never NaN or an error.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/functions/builtin_support.hpp"

namespace graph::query::expressions {

namespace {

using builtin::add;
using builtin::Args;
using builtin::missing;
using Context = EvaluationContext;

// f takes the converted argument and returns a double or a value.
template <class F>
PropertyValue onDouble(const Args& args, F f) {
    if (missing(args, 1)) return PropertyValue();
    // The wrapping accepts both kinds of result: the plain double that ceil returns, and the
    // PropertyValue that sqrt returns so that it can also give null.
    return PropertyValue(f(Context::toDouble(args[0])));
}

// The two-argument counterpart of onDouble: a null in either place gives null before anything is
// converted.
template <class F>
PropertyValue onTwoDoubles(const Args& args, F f) {
    if (missing(args, 2)) return PropertyValue();
    // Separate statements fix the order of conversion, so when both arguments are bad the first
    // one's error is raised.
    const double first = Context::toDouble(args[0]);
    const double second = Context::toDouble(args[1]);
    return PropertyValue(f(first, second));
}

PropertyValue absFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    const PropertyValue& v = args[0];
    if (v.holds<int64_t>()) {
        const int64_t x = v.get<int64_t>();
        // The smallest integer has no positive counterpart, as in negation.
        if (x == std::numeric_limits<int64_t>::min()) throw ExpressionEvaluationException("Integer overflow");
        return PropertyValue(x < 0 ? -x : x);
    }
    if (v.holds<double>()) return PropertyValue(std::fabs(v.get<double>()));
    // Any other kind has to convert to a double first, and the result stays a double.
    return PropertyValue(std::fabs(Context::toDouble(v)));
}

PropertyValue signFn(const Args& args, const Context&) {
    if (missing(args, 1)) return PropertyValue();
    const double d = Context::toDouble(args[0]);
    // The result is an integer even for a double argument: -2.5 gives -1.
    return PropertyValue(int64_t{d > 0 ? 1 : (d < 0 ? -1 : 0)});
}

// One 64-bit engine per thread, seeded on the thread's first call. When the
// random device fails the error propagates and the next call tries again.
struct RandState {
    std::mt19937_64 engine;
    bool seeded = false;
};

PropertyValue randFn(const Args&, const Context&) {
    // Each thread has its own engine, so drawing a number needs no lock.
    thread_local RandState state;
    if (!state.seeded) {
        std::random_device device("default");
        state.engine.seed(device());
        state.seeded = true;
    }
    // Multiplying by 2^-64 scales the 64-bit output to the range from 0 up to 1: an output of 2^63
    // gives 0.5.
    double r = static_cast<double>(state.engine()) * 0x1p-64;
    // Outputs close to 2^64 round up to 2^64.
    if (r >= 1.0) r = std::nextafter(1.0, 0.0);
    return PropertyValue(r);
}

// The null result for arguments outside a function's domain. Returning a PropertyValue gives both
// arms of the conditionals below the same type.
PropertyValue nullValue() { return PropertyValue(); }

}  // namespace

// The two numbers after each name are the least and greatest argument counts. In most entries the
// outer lambda has the callback's shape and hands the arguments to onDouble or onTwoDoubles, which
// deal with nulls and conversion before the inner lambda computes.
void registerMathFunctions(FunctionRegistry& registry) {
    add(registry, "abs", 1, 1, absFn);
    add(registry, "ceil", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return std::ceil(x); });
    });
    add(registry, "floor", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return std::floor(x); });
    });
    add(registry, "round", 1, 1, [](const Args& a, const Context&) {
        // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3, both as
        // doubles.
        return onDouble(a, [](double x) { return std::round(x); });
    });
    add(registry, "sqrt", 1, 1, [](const Args& a, const Context&) {
        // Zero is inside the domain here, unlike for the logarithms.
        return onDouble(a, [](double x) { return x < 0 ? nullValue() : PropertyValue(std::sqrt(x)); });
    });
    add(registry, "sign", 1, 1, signFn);
    add(registry, "log", 1, 1, [](const Args& a, const Context&) {
        // Zero is turned away along with the negatives, since std::log(0) would be minus infinity.
        return onDouble(a, [](double x) { return x <= 0 ? nullValue() : PropertyValue(std::log(x)); });
    });
    add(registry, "log10", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return x <= 0 ? nullValue() : PropertyValue(std::log10(x)); });
    });
    add(registry, "exp", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return std::exp(x); });
    });
    add(registry, "pow", 2, 2, [](const Args& a, const Context&) {
        return onTwoDoubles(a, [](double x, double y) { return std::pow(x, y); });
    });
    add(registry, "sin", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return std::sin(x); });
    });
    add(registry, "cos", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return std::cos(x); });
    });
    add(registry, "tan", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return std::tan(x); });
    });
    add(registry, "asin", 1, 1, [](const Args& a, const Context&) {
        // Both ends of the range are allowed: asin(1) is pi/2. Beyond them std::asin would return
        // NaN.
        return onDouble(a, [](double x) { return x < -1 || x > 1 ? nullValue() : PropertyValue(std::asin(x)); });
    });
    add(registry, "acos", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return x < -1 || x > 1 ? nullValue() : PropertyValue(std::acos(x)); });
    });
    add(registry, "atan", 1, 1, [](const Args& a, const Context&) {
        return onDouble(a, [](double x) { return std::atan(x); });
    });
    add(registry, "atan2", 2, 2, [](const Args& a, const Context&) {
        // The y coordinate comes first, as in std::atan2. The two signs pick the quadrant:
        // atan2(1, -1) is 3*pi/4, while atan(1 / -1) would be -pi/4.
        return onTwoDoubles(a, [](double y, double x) { return std::atan2(y, x); });
    });
    add(registry, "rand", 0, 0, randFn);
    // The digits here and for e are enough to read back as the double nearest each constant.
    add(registry, "pi", 0, 0, [](const Args&, const Context&) { return PropertyValue(3.141592653589793); });
    add(registry, "e", 0, 0, [](const Args&, const Context&) { return PropertyValue(2.718281828459045); });
}

}  // namespace graph::query::expressions
