/*
 * Checks the sort operator, the accumulators behind the aggregate functions, and the aggregate
 * operator that groups rows and feeds them. Rows are built by hand, split into batches, handed to
 * a source operator and drained from the operator under test; expected results are mostly written
 * as text, with type names added where text alone would hide a difference. Both operators must
 * read their whole input before giving a row, so several tests look at batch sizes, at running the
 * same operator twice, and at closing it with output still waiting. Larger inputs compare two ways
 * of working, one thread against four and memory against temporary files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>

#include "query/execution/operator_test_support.hpp"
#include "query/execution/operators/aggregate_accumulators.hpp"
#include "query/execution/operators/aggregate_operator.hpp"
#include "query/execution/operators/sort_operator.hpp"
#include "query/expression_builders.hpp"
#include "util/perf_trace.hpp"
#include "util/thread_pool.hpp"

namespace graph::query::execution::operators {
namespace {

using execution::testing::BatchSourceOperator;
using execution::testing::drain;
using execution::testing::drainBatchSizes;
using execution::testing::valueBatches;
namespace ex = expressions::test;
using L = PropertyValue::List;

// The sort and aggregate items take a shared pointer; moving e hands its expression over without
// copying the tree.
std::shared_ptr<expressions::Expression> shared(ex::ExprPtr e) { return std::shared_ptr<expressions::Expression>(std::move(e)); }

// The name list is x whatever the rows bind; tests whose rows bind k, i or n use this source as
// well.
std::unique_ptr<BatchSourceOperator> source(std::vector<std::vector<Record>> batches) {
    return std::make_unique<BatchSourceOperator>(std::move(batches), std::vector<std::string>{"x"});
}

// Each row must bind name as a value: the pointer is dereferenced unchecked, so a node bound under
// that name would not do.
std::vector<PropertyValue> columnValues(const std::vector<Record>& rows, const std::string& name) {
    std::vector<PropertyValue> out;
    for (const auto& r : rows) out.push_back(*r.findValue(name));
    return out;
}

// One text for a whole column lets NaNs be compared, which are unequal to themselves as numbers.
// It hides types, though: the integer 1 and the string 1 look the same here.
std::string texts(const std::vector<PropertyValue>& values) { return PropertyValue(L(values)).toString(); }

TEST(SortOperator, QueryOrderingWithNullLastAscendingAndNanAfterNumbers) {
    const double nan = std::nan("");
    // This is 9007199254740993, which no double can hold: converted, it would round to
    // 9007199254740992 and tie with the double in the input. As the double comes later in the
    // input but must sort first, a comparison through doubles would show.
    const int64_t big = (int64_t{1} << 53) + 1;
    const std::vector<PropertyValue> input = {PropertyValue(2),     PropertyValue(),       PropertyValue(1.5),
                                              PropertyValue(nan),   PropertyValue("a"),    PropertyValue(big),
                                              PropertyValue(9007199254740992.0), PropertyValue(nan), PropertyValue(-1)};
    SortOperator asc(source(valueBatches("x", input, 4)), {{shared(ex::var("x")), true}});
    EXPECT_EQ(texts(columnValues(drain(asc), "x")),
              "[-1, 1.5, 2, 9.0072e+15, 9007199254740993, nan, nan, a, null]");
    // Descending is the exact mirror, nulls included: null moves to the front instead of staying
    // last.
    SortOperator desc(source(valueBatches("x", input, 4)), {{shared(ex::var("x")), false}});
    EXPECT_EQ(texts(columnValues(drain(desc), "x")),
              "[null, a, nan, nan, 9007199254740993, 9.0072e+15, 2, 1.5, -1]");
}

TEST(SortOperator, UnorderedFirstKeysFallToTheNextKey) {
    // Two different maps, or two NaNs, tie on the first key: the second decides.
    std::vector<Record> rows;
    // The NaNs carry 2 and 0, the maps 3 and 1. NaNs sort before maps, and within each tie v
    // ascends, which gives 0, 2 and then 1, 3.
    const std::vector<std::pair<PropertyValue, int64_t>> input = {
        {PropertyValue(PropertyValue::Map{{"a", 1}}), 3}, {PropertyValue(std::nan("")), 2},
        {PropertyValue(PropertyValue::Map{{"b", 2}}), 1}, {PropertyValue(std::nan("")), 0}};
    for (const auto& [k, v] : input) {
        Record r;
        r.setValue("k", k);
        r.setValue("v", PropertyValue(v));
        rows.push_back(std::move(r));
    }
    // The third item has no expression. The values of v differ, so it has no tie left to settle,
    // and toString prints nothing where its text would stand, hence the two spaces before DESC.
    SortOperator sort(source({rows}), {{shared(ex::var("k")), true}, {shared(ex::var("v")), true}, {nullptr, false}});
    EXPECT_EQ(texts(columnValues(drain(sort), "v")), "[0, 2, 1, 3]");
    EXPECT_EQ(sort.toString(), "Sort(k ASC, v ASC,  DESC)");
}

// Columns holding one kind of number, or strings, compare their raw values:
// ties (0.0 and -0.0, equal integers or strings) still go to the next key, in
// both directions.
TEST(SortOperator, ColumnsOfOneKindKeepTheQueryOrdering) {
    const double inf = std::numeric_limits<double>::infinity();
    // The two ends of the integer range meet in one column, where a comparison by subtraction
    // would overflow and give the wrong sign.
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* name;
        std::vector<PropertyValue> keys;
        const char* ascending;
        const char* descending;
    };
    // The expected texts list input positions, not keys. For the doubles, position 4 holds minus
    // infinity and comes first ascending, then 1 (-1.5), the zeros 0 and 3, 5 (2.5) and 2
    // (infinity).
    const std::vector<Case> cases = {
        {"doubles", {PropertyValue(0.0), PropertyValue(-1.5), PropertyValue(inf), PropertyValue(-0.0),
                     PropertyValue(-inf), PropertyValue(2.5)},
         "[4, 1, 0, 3, 5, 2]", "[2, 5, 0, 3, 1, 4]"},
        {"integers", {PropertyValue(max), PropertyValue(3), PropertyValue(min), PropertyValue(3), PropertyValue(0)},
         "[2, 4, 1, 3, 0]", "[0, 1, 3, 4, 2]"},
        {"strings", {PropertyValue("b"), PropertyValue(""), PropertyValue("ab"), PropertyValue("b"),
                     PropertyValue("B")},
         "[1, 4, 2, 0, 3]", "[0, 3, 2, 4, 1]"},
        // Past and around the first eight bytes: shared prefixes, a NUL
        // against the end of a shorter string, bytes above 0x7f.
        {"long strings", {PropertyValue("prefix12b"), PropertyValue("prefix12"), PropertyValue(std::string("prefix12\0", 9)),
                          PropertyValue("prefix12a"), PropertyValue("\xc3\xa9t\xc3\xa9"), PropertyValue("prefix1"),
                          PropertyValue("prefix12")},
         "[5, 1, 6, 2, 3, 0, 4]", "[4, 0, 3, 2, 1, 6, 5]"},
        {"negative doubles", {PropertyValue(-2.0), PropertyValue(-1e300), PropertyValue(-0.5), PropertyValue(1e-300),
                              PropertyValue(-1e-300)},
         "[1, 0, 2, 4, 3]", "[3, 4, 2, 0, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool ascending : {true, false}) {
            std::vector<Record> rows;
            for (size_t i = 0; i < c.keys.size(); ++i) {
                Record r;
                r.setValue("k", c.keys[i]);
                r.setValue("i", PropertyValue(static_cast<int64_t>(i)));
                rows.push_back(std::move(r));
            }
            // The position key ascends in both directions, so tied rows keep their input order
            // even when k descends. That is why the descending texts are not plain reversals: the
            // zeros stay 0, 3 in both.
            SortOperator sort(source({rows}), {{shared(ex::var("k")), ascending}, {shared(ex::var("i")), true}});
            EXPECT_EQ(texts(columnValues(drain(sort), "i")), ascending ? c.ascending : c.descending);
        }
    }
}

TEST(SortOperator, BatchesOfAThousandTracedAndRestartable) {
    std::vector<PropertyValue> values;
    // Values run from 1001 down to 1, so the input is in exactly the wrong order, and one row is
    // left over after a full output batch of 1000.
    for (int64_t i = 1001; i > 0; --i) values.emplace_back(i);
    SortOperator sort(source(valueBatches("x", values, 300)), {{shared(ex::var("x")), true}});
    // The trace is shared static state: counts from earlier tests are cleared before recording
    // starts, and it is switched off again below so that later sorts go unrecorded.
    debug::PerfTrace::reset();
    debug::PerfTrace::setEnabled(true);
    EXPECT_EQ(drainBatchSizes(sort), (std::vector<size_t>{1000, 1}));
    EXPECT_EQ(drainBatchSizes(sort), (std::vector<size_t>{1000, 1}));
    // Two runs gave four batches but count as two, so the trace marks each sort once and not each
    // call to next.
    EXPECT_EQ(debug::PerfTrace::snapshotAndReset()["sort"].count, 2u);
    debug::PerfTrace::setEnabled(false);
    // One of the 1001 rows is still waiting when close comes; next must then give nothing instead
    // of that row.
    sort.open();
    sort.next();
    sort.close();
    EXPECT_FALSE(sort.next().has_value());

    // Input batches without rows lead to no output batch at all, unlike a grouped aggregate, which
    // gives one empty batch.
    SortOperator empty(source({{}, {}}), {{shared(ex::var("x")), true}});
    EXPECT_TRUE(drainBatchSizes(empty).empty());
    // toString needs only the sort items, so the operator can be built without a child as long as
    // it is not opened.
    EXPECT_EQ(SortOperator(nullptr, {{shared(ex::prop("n", "age")), false}, {shared(ex::prop("n", "name")), true}})
                  .toString(),
              "Sort(n.age DESC, n.name ASC)");
}

// Mixed numbers, NaNs, nulls and strings under two keys, around the parallel
// bound: pools of one and four threads give the same, correctly ordered rows.
TEST(SortOperator, PoolsOfOneAndFourAgree) {
    // The fixed seed makes each run build the same rows, so a disagreement between the pools can
    // be reproduced.
    std::mt19937_64 rng(7);
    for (size_t n : {size_t{8191}, size_t{8192}, size_t{20000}}) {
      for (const bool mixed : {true, false}) {
        std::vector<Record> rows;
        for (size_t i = 0; i < n; ++i) {
            Record r;
            const uint64_t pick = rng() % 5;
            // The unmixed keys share twelve leading bytes, so a look at the first eight settles
            // nothing. With 300 possible endings over at least 8191 rows, ties are certain. Among
            // the mixed keys, integers from 0 to 49 and halves from 0 to 24.5 overlap, so an
            // integer and a double of equal value can tie too.
            PropertyValue k = !mixed      ? PropertyValue("same prefix " + std::to_string(rng() % 300))
                              : pick == 0 ? PropertyValue(static_cast<int64_t>(rng() % 50))
                              : pick == 1 ? PropertyValue(static_cast<double>(rng() % 50) / 2)
                              : pick == 2 ? PropertyValue(std::nan(""))
                              : pick == 3 ? PropertyValue()
                                          : PropertyValue(std::string(1, static_cast<char>('a' + rng() % 5)));
            r.setValue("k", k);
            r.setValue("i", PropertyValue(static_cast<int64_t>(i)));
            rows.push_back(std::move(r));
        }
        std::vector<std::string> results;
        for (unsigned long threads : {1ul, 4ul}) {
            // The pool is declared before the sort that points to it, so it is destroyed after it.
            concurrent::ThreadPool pool(threads);
            SortOperator sort(source({rows}), {{shared(ex::var("k")), false}, {shared(ex::var("i")), true}});
            execution::testing::propagateThreadPool(&sort, &pool);
            const std::vector<Record> sorted = drain(sort);
            // Only the string keys are checked against a simple rule, k descending and then i
            // ascending. Mixed keys have no such one-line comparison here, so for them the
            // agreement of the two pools is the check.
            if (!mixed) {
                for (size_t i = 1; i < sorted.size(); ++i) {
                    const std::string& before = sorted[i - 1].findValue("k")->get<std::string>();
                    const std::string& after = sorted[i].findValue("k")->get<std::string>();
                    ASSERT_TRUE(before > after || (before == after && sorted[i - 1].findValue("i")->get<int64_t>() <
                                                                          sorted[i].findValue("i")->get<int64_t>()))
                        << threads << " threads, row " << i;
                }
            }
            results.push_back(texts(columnValues(sorted, "i")));
        }
        // Each i occurs once, so equal texts mean the same row at the same place, also among tied
        // keys.
        EXPECT_EQ(results[0], results[1]) << n;
      }
    }
}

// A bare-variable key reads the value a record binds; where some record
// binds the name otherwise, every record's key is evaluated as before.
TEST(SortOperator, BareVariableKeysReadAsTheEvaluatorReadsThem) {
    // Without a value for k the name stays unbound, which is not the same as binding null: the
    // test expects the sort to fail on it.
    auto row = [](int64_t i, std::optional<int64_t> k, bool alsoNode) {
        Record r;
        if (k) r.setValue("k", PropertyValue(*k));
        if (alsoNode) r.setNode("k", Node(7, 0));
        r.setValue("i", PropertyValue(i));
        return r;
    };
    struct Case {
        const char* name;
        std::vector<Record> rows;
        const char* order;  // of i, ascending by k; null: the sort fails
    };
    std::vector<Case> cases;
    cases.push_back({"values", {row(0, 3, false), row(1, 1, false), row(2, 0, false), row(3, 2, false)}, "[2, 1, 3, 0]"});
    // The node wins over the value bound under the same name, and a node
    // sorts after every number.
    cases.push_back({"a node", {row(0, 3, false), row(1, 1, false), row(2, 0, true), row(3, 2, false)}, "[1, 3, 0, 2]"});
    cases.push_back({"unbound", {row(0, 3, false), row(1, std::nullopt, false), row(2, 2, false)}, nullptr});
    for (Case& c : cases) {
        // Split puts each record in a batch of its own, so the one that differs is no longer
        // beside the others. The choice of how to read keys must still hold for all the rows, not
        // batch by batch.
        for (const bool split : {false, true}) {
            std::vector<std::vector<Record>> batches;
            if (split) {
                for (Record& r : c.rows) batches.push_back({r});
            } else {
                batches.push_back(c.rows);
            }
            SortOperator sort(source(std::move(batches)), {{shared(ex::var("k")), true}});
            if (c.order == nullptr) {
                // open stands outside the expectation, so the failure has to come from next, where
                // the keys are evaluated.
                sort.open();
                EXPECT_THROW(sort.next(), std::runtime_error) << c.name;
                continue;
            }
            EXPECT_EQ(texts(columnValues(drain(sort), "i")), c.order) << c.name << (split ? " split" : "");
        }
    }
}

TEST(SortOperator, KeyFailureLeavesNext) {
    for (unsigned long threads : {1ul, 4ul}) {
        concurrent::ThreadPool pool(threads);
        // Each row divides 1 by an integer 0. With 9000 rows the input lies past the 8192 around
        // which the pool test is built, so with four threads the error may arise on a worker and
        // must still reach the caller of next.
        std::vector<PropertyValue> values(9000, PropertyValue(int64_t{0}));
        SortOperator sort(source(valueBatches("x", values, 1000)),
                          {{shared(ex::bin(ex::lit(int64_t{1}), expressions::BinaryOperatorType::DIVIDE,
                                           ex::var("x"))),
                            true}});
        sort.threadPool = &pool;
        sort.open();
        EXPECT_THROW(sort.next(), std::runtime_error);
    }
}

// update values, then the expected text of getResult; kinds as the
// aggregate item codes them.
struct AccumulatorCase {
    AggregateFunctionKind kind;
    bool distinct;
    double percentile;
    std::vector<PropertyValue> values;
    std::string result;
};

TEST(AggregateAccumulators, Results) {
    // NaN counts as equal to itself for distinct, so in the fourth case two NaNs and two close
    // doubles make 3. Those doubles would print alike at six digits, so telling values apart by
    // their text would give 2.
    const double nan = std::nan("");
    const int64_t big = (int64_t{1} << 53) + 1;
    // Nulls are skipped by all kinds, and sum and average go by numbers alone. Kinds 6 and 7
    // differ in the divisor: the eight values have mean 5 and squared deviations adding up to 32,
    // giving the root of 32/7 and the root of 32/8, which is 2. Kinds 8 and 9 differ in what lies
    // between values: at 0.5 over 10, 20, 30, 40 the first picks the member 20, while the second
    // goes to position 0.5 * 3 = 1.5 and gives 25.
    const std::vector<AccumulatorCase> cases = {
        {0, false, 0.5, {1, PropertyValue(), 2}, "2"},
        {0, false, 0.5, {}, "0"},
        {0, true, 0.5, {1, "1", 1.0, PropertyValue(), 1}, "3"},
        {0, true, 0.5, {nan, nan, 1.0000001, 1.0000002}, "3"},
        {1, false, 0.5, {1, 2}, "3"},
        {1, false, 0.5, {1, 2.5}, "3.5"},
        {1, false, 0.5, {"a", PropertyValue()}, "null"},
        {1, false, 0.5, {1, "a"}, "1"},
        {2, false, 0.5, {1, 2}, "1.5"},
        {2, false, 0.5, {}, "null"},
        {3, false, 0.5, {1, 0.5}, "0.5"},
        {4, false, 0.5, {1, 0.5}, "1"},
        {4, false, 0.5, {PropertyValue(big), PropertyValue(9007199254740992.0)}, "9007199254740993"},
        {3, false, 0.5, {"b", PropertyValue(), "a"}, "a"},
        {3, false, 0.5, {}, "null"},
        {5, false, 0.5, {1, PropertyValue(), 2}, "[1, 2]"},
        {5, false, 0.5, {PropertyValue()}, "[]"},
        {5, true, 0.5, {1, "1", 2, 1, PropertyValue(), "null"}, "[1, 1, 2, null]"},
        {6, false, 0.5, {2, 4, 4, 4, 5, 5, 7, 9}, PropertyValue(std::sqrt(32.0 / 7.0)).toString()},
        {7, false, 0.5, {2, 4, 4, 4, 5, 5, 7, 9}, "2"},
        {6, false, 0.5, {3}, "null"},
        {7, false, 0.5, {3}, "0"},
        {7, false, 0.5, {}, "null"},
        {8, false, 0.5, {10, 20, 30, 40}, "20"},
        {8, false, 1.0, {40, 10, 30, 20}, "40"},
        {8, false, 0.0, {10, 20, 30, 40}, "10"},
        {8, false, 0.5, {1, "a", "b"}, "a"},
        {9, false, 0.5, {10, 20, 30, 40}, "25"},
        {9, false, 0.5, {10, 20, 30}, "20"},
        {9, false, 0.5, {3, 1.5}, "2.25"},
        {9, false, 0.5, {"a", PropertyValue(), 7}, "7"},
        {9, false, 0.5, {}, "null"},
    };
    for (const auto& c : cases) {
        auto acc = makeAccumulator(c.kind, c.distinct, c.percentile);
        for (const auto& v : c.values) acc->update(v);
        EXPECT_EQ(acc->getResult().toString(), c.result) << "kind " << c.kind << " over " << texts(c.values);
        // The copy must have state of its own: the original takes another value afterwards, and
        // the copy has to keep its result. A list or set shared between them would show here.
        auto copy = acc->clone();
        acc->update(PropertyValue(int64_t{1000}));
        EXPECT_EQ(copy->getResult().toString(), c.result);
        // After reset an accumulator must read like a new one of the same kind, which is 0 for a
        // count, an empty list for a collect and null for a sum.
        acc->reset();
        EXPECT_EQ(acc->getResult().toString(), makeAccumulator(c.kind, c.distinct, c.percentile)->getResult().toString());
    }
}

TEST(AggregateAccumulators, TypesAndErrors) {
    SumAccumulator sum;
    sum.update(PropertyValue(std::numeric_limits<int64_t>::max()));
    // An integer sum that leaves the 64-bit range fails; it neither wraps round nor turns into a
    // double.
    EXPECT_THROW(sum.update(PropertyValue(int64_t{1})), std::runtime_error);
    AvgAccumulator avg;
    avg.update(PropertyValue(int64_t{2}));
    // The text of this average would be 2 either way, so the type is checked directly: averages
    // are doubles even over integers.
    EXPECT_TRUE(avg.getResult().holds<double>());
    PercentileContAccumulator cont(0.5);
    cont.update(PropertyValue(int64_t{10}));
    cont.update(PropertyValue(int64_t{20}));
    cont.update(PropertyValue(int64_t{30}));
    // Position 0.5 * 2 = 1 falls exactly on 20, so nothing is interpolated and the value keeps its
    // integer type.
    EXPECT_TRUE(cont.getResult().holds<int64_t>());
    // NaN is neither below 0 nor above 1, so a check written only with those two comparisons would
    // let it pass. Both ends of the range are allowed.
    for (double p : {-0.1, 1.5, std::nan("")}) EXPECT_THROW(checkPercentile(p), std::runtime_error);
    EXPECT_NO_THROW(checkPercentile(0.0));
    EXPECT_NO_THROW(checkPercentile(1.0));
}

Record cityRecord(int64_t id, const PropertyValue& city, int64_t age) {
    Node n(id, 0);
    n.setProperties({{"city", city}, {"age", PropertyValue(age)}});
    Record r;
    r.setNode("n", n);
    return r;
}

// The type name in the key keeps the integer 1, the double 1 and the string 1 apart. Rows with
// equal keys overwrite each other, so a group split by mistake shows up as a smaller count: two
// rows for A would leave 1 where 2 is expected.
std::map<std::string, std::string> byGroup(const std::vector<Record>& rows, const std::string& key,
                                           const std::string& value) {
    std::map<std::string, std::string> out;
    for (const auto& r : rows) {
        const PropertyValue* k = r.findValue(key);
        out[k ? k->typeName() + ":" + k->toString() : "node:" + std::to_string(r.findNode(key)->getId())] =
            r.findValue(value)->toString();
    }
    return out;
}

TEST(AggregateOperator, GroupsOnValuesNotOnText) {
    const double nan = std::nan("");
    std::vector<Record> rows = {cityRecord(1, "A", 1),  cityRecord(2, int64_t{1}, 2), cityRecord(3, 1.0, 3),
                                cityRecord(4, "1", 4),  cityRecord(5, PropertyValue(), 5), cityRecord(6, "null", 6),
                                cityRecord(7, nan, 7),  cityRecord(8, nan, 8), cityRecord(9, "A", 9)};
    // An item of kind 0 without an expression counts rows, so the group whose city is null still
    // counts its row.
    AggregateOperator agg(source({rows}), {{0, nullptr, "c"}, {1, shared(ex::prop("n", "age")), "s"}},
                          {{shared(ex::prop("n", "city")), "city"}}, nullptr);
    const auto out = drain(agg);
    // Nine rows make seven groups: the two A rows join, as do the two NaNs, while null and the
    // string null stay separate.
    const std::map<std::string, std::string> expected = {
        {"STRING:A", "2"},   {"INTEGER:1", "1"}, {"DOUBLE:1", "1"}, {"STRING:1", "1"},
        {"NULL:null", "1"},  {"STRING:null", "1"}, {"DOUBLE:nan", "2"}};
    EXPECT_EQ(byGroup(out, "city", "c"), expected);

    // "a|b","c" and "a","b|c" are two groups.
    std::vector<Record> pairs;
    for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{{"a|b", "c"}, {"a", "b|c"}}) {
        Record r;
        r.setValue("a", PropertyValue(a));
        r.setValue("b", PropertyValue(b));
        pairs.push_back(std::move(r));
    }
    AggregateOperator two(source({pairs}), {{0, nullptr, "c"}},
                          {{shared(ex::var("a")), "a"}, {shared(ex::var("b")), "b"}}, nullptr);
    EXPECT_EQ(drain(two).size(), 2u);
}

TEST(AggregateOperator, GroupingByANodeBindsTheNode) {
    // The first and third records hold the same node id with different ages and still form one
    // group, so nodes are grouped by id and not by their properties.
    std::vector<Record> rows = {cityRecord(1, "A", 1), cityRecord(2, "A", 2), cityRecord(1, "A", 3)};
    AggregateOperator agg(source({rows}), {{0, nullptr, "c"}}, {{shared(ex::var("n")), "n"}}, nullptr);
    const auto out = drain(agg);
    EXPECT_EQ(byGroup(out, "n", "c"), (std::map<std::string, std::string>{{"node:1", "2"}, {"node:2", "1"}}));
    // The key column must come back as a node with its properties, not as a bare id or a plain
    // value.
    for (const auto& r : out) EXPECT_EQ(r.findNode("n")->getProperties().at("city"), PropertyValue("A"));
}

TEST(AggregateOperator, EmptyInputAndBatchesOfAThousand) {
    std::vector<AggregateItem> items = {{0, nullptr, "c"},
                                        {5, shared(ex::var("x")), "l"},
                                        {1, shared(ex::var("x")), "s"},
                                        {9, shared(ex::var("x")), "p", false, 0.9}};
    // Without keys the whole input is one group, so even an empty input gives one row: the count
    // is 0, the list is empty, and the sum and percentile are null.
    AggregateOperator global(source({{}, {}}), items, {}, nullptr);
    const auto rows = drain(global);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].findValue("c")->toString(), "0");
    EXPECT_EQ(rows[0].findValue("l")->toString(), "[]");
    EXPECT_TRUE(rows[0].findValue("s")->isNull());
    EXPECT_TRUE(rows[0].findValue("p")->isNull());

    AggregateOperator grouped(source({{}}), items, {{shared(ex::var("x")), "x"}}, nullptr);
    // With keys an empty input has no groups, and the operator gives a single batch holding no
    // rows.
    EXPECT_EQ(drainBatchSizes(grouped), std::vector<size_t>{0});

    std::vector<PropertyValue> values;
    for (int64_t i = 0; i < 5000; ++i) values.emplace_back(i);
    // All 5000 values differ, so there are as many groups as rows, and the output batches hold
    // 1000 whatever the input batches of 700 were.
    AggregateOperator many(source(valueBatches("x", values, 700)), items, {{shared(ex::var("x")), "x"}}, nullptr);
    EXPECT_EQ(drainBatchSizes(many), (std::vector<size_t>{1000, 1000, 1000, 1000, 1000}));
    many.open();
    many.next();
    many.close();
    EXPECT_FALSE(many.next().has_value());

    // An item without an argument prints as count() alone, and its name total is left out.
    EXPECT_EQ(AggregateOperator(nullptr, {{0, shared(ex::prop("n", "age")), "c"}, {0, nullptr, "total"}}, {}, nullptr)
                  .toString(),
              "Aggregate(count(n.age) AS c, count())");
}

// Types go into the text because the null key and the integer keys are compared as strings; the
// bar ends each value, so neighbouring ones cannot run together.
std::string rowKey(const std::vector<PropertyValue>& values) {
    std::string text;
    for (const PropertyValue& v : values) text += v.typeName() + ":" + v.toString() + "|";
    return text;
}

// Groups past several chunks of the store, keyed on a node and on values:
// one record per group in order of first appearance, the same again when
// the operator runs a second time and after close.
TEST(AggregateOperator, ManyGroupsInOrderOfFirstAppearanceRunAfterRun) {
    constexpr int64_t kGroups = 2500;
    std::vector<Record> rows;
    std::vector<int64_t> firstSeen;
    for (int64_t round = 0; round < 3; ++round) {
        for (int64_t n = 0; n < kGroups; ++n) {
            // 7919 and 2500 share no factor, so each round visits each id exactly once in
            // scattered order: round 0 starts with 1, then 420. After that round firstSeen holds
            // every group, and the later rounds only add rows to them.
            const int64_t id = (n * 7919 + round) % kGroups + 1;
            if (round == 0) firstSeen.push_back(id);
            rows.push_back(cityRecord(id, id % 3 == 0 ? PropertyValue() : PropertyValue(id % 4), round));
        }
    }
    std::vector<std::vector<Record>> batches;
    // The 7500 rows make seven batches of 1000 and one of 500, where the min keeps the last slice
    // inside the vector.
    for (size_t i = 0; i < rows.size(); i += 1000)
        batches.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i),
                             rows.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1000, rows.size())));
    const std::vector<AggregateItem> items = {{0, nullptr, "c"},
                                              {5, shared(ex::prop("n", "age")), "ages"},
                                              {0, shared(ex::prop("n", "city")), "cities", true}};
    // By the node: every group has its three rows, the node it bound and
    // its distinct city once.
    AggregateOperator byNode(source(batches), items, {{shared(ex::var("n")), "n"}}, nullptr);
    // The second pass drains the same operator again; groups kept from the first would show as
    // counts of 6.
    for (int pass = 0; pass < 2; ++pass) {
        const auto out = drain(byNode);
        ASSERT_EQ(out.size(), static_cast<size_t>(kGroups));
        for (size_t g = 0; g < out.size(); ++g) {
            const Node* node = out[g].findNode("n");
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(node->getId(), firstSeen[g]) << g;
            EXPECT_EQ(out[g].findValue("c")->toString(), "3");
            // The age is the round number, so this list also proves that collect follows the order
            // of the rows.
            EXPECT_EQ(out[g].findValue("ages")->toString(), "[0, 1, 2]");
            EXPECT_EQ(out[g].findValue("cities")->toString(), node->getId() % 3 == 0 ? "0" : "1");
        }
    }
    // By two values, one of them null for a third of the rows.
    AggregateOperator byValues(source(batches), items,
                               {{shared(ex::prop("n", "city")), "city"}, {shared(ex::prop("n", "age")), "age"}},
                               nullptr);
    // The expected order comes from a plain scan that keeps the first sight of each key. Cities
    // are null or 0 to 3 and ages 0 to 2, so there are only 15 groups and the linear search stays
    // cheap.
    std::vector<std::string> expected;
    for (const Record& r : rows) {
        const PropertyMap& properties = r.findNode("n")->getProperties();
        const auto city = properties.find("city");
        const std::string key =
            rowKey({city == properties.end() ? PropertyValue() : city->second, properties.at("age")});
        if (std::find(expected.begin(), expected.end(), key) == expected.end()) expected.push_back(key);
    }
    const auto out = drain(byValues);
    ASSERT_EQ(out.size(), expected.size());
    for (size_t g = 0; g < out.size(); ++g)
        EXPECT_EQ(rowKey({*out[g].findValue("city"), *out[g].findValue("age")}), expected[g]) << g;
}

// Keys of every kind, some held beside the temporary files (lists, strings
// past 4 KiB), 0.0 and -0.0 grouping as one and NaN with NaN.
PropertyValue spillKey(int64_t n) {
    switch (n % 8) {
        case 0: return PropertyValue(n);
        case 1: return PropertyValue(static_cast<double>(n) + 0.5);
        case 2: return PropertyValue("k" + std::to_string(n));
        case 3: return PropertyValue(L{PropertyValue(n), PropertyValue("x")});
        // The long strings come once per thousand, at 4, 1004, 2004 and so on. The other numbers
        // here give n + 1, which leaves 5 when divided by 8 and so cannot meet an integer from
        // case 0.
        case 4: return n % 1000 == 4 ? PropertyValue(std::string(5000, 'a') + std::to_string(n)) : PropertyValue(n + 1);
        // 5 gives -0.0 and 13 gives 0.0, so both signs reach the one group.
        case 5: return n % 16 == 5 ? PropertyValue(-0.0) : PropertyValue(0.0);
        case 6: return n % 3 == 0 ? PropertyValue() : PropertyValue(n % 2 == 0);
        default: return PropertyValue(std::nan(""));
    }
}

std::vector<std::vector<Record>> spillRows(int64_t keys) {
    // Starting with one empty batch makes back() valid from the first record. A new batch is
    // opened only when a record needs it, so the list does not end in an empty one.
    std::vector<std::vector<Record>> batches(1);
    for (int64_t round = 0; round < 3; ++round) {
        for (int64_t n = 0; n < keys; ++n) {
            // For the 15000 keys used below, 7919 shares no factor with the count, so each round
            // holds each key once, and the shift by 31 starts each round elsewhere.
            const int64_t k = (n * 7919 + round * 31) % keys;
            Node node(k + 1, 0);
            // r is 0 in rounds 0 and 2 and 1 in round 1, so a key that occurs under one k alone
            // has two rows in its first group and one in its second.
            PropertyMap properties{{"k", spillKey(k)}, {"r", PropertyValue(round % 2)}};
            // One row in five has no v, which makes the count of v differ from the count of rows:
            // k 0 lacks it in round 0 and has 2 in round 2.
            if ((k + round) % 5 != 0) properties.insert_or_assign("v", PropertyValue(k * 3 + round));
            node.setProperties(std::move(properties));
            Record r;
            r.setNode("n", node);
            if (batches.back().size() == 1000) batches.emplace_back();
            batches.back().push_back(std::move(r));
        }
    }
    return batches;
}

// The names are the aliases of the items and keys in the test below and must be changed together
// with them, as each is dereferenced unchecked.
std::vector<std::string> groupTexts(const std::vector<Record>& rows) {
    std::vector<std::string> texts;
    for (const Record& r : rows) {
        std::string text;
        for (const char* name : {"k", "r", "c", "cv", "s", "l", "d", "lo", "hi", "a"})
            text += r.findValue(name)->typeName() + ":" + r.findValue(name)->toString() + "|";
        texts.push_back(std::move(text));
    }
    return texts;
}

// Takes its argument by value, so the caller keeps the original order for the comparisons that
// depend on it.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// A grouping past its spill budget gives the groups a grouping held in
// memory gives, with the same aggregates (collect in row order), though not
// in the same order, run after run and after a close in the middle of its
// output. Where no temporary file can be made, it holds them all in order.
TEST(AggregateOperator, GroupsPastTheSpillBudgetEqualThoseHeldInMemory) {
    constexpr int64_t kKeys = 15000;
    const std::vector<AggregateItem> items = {{0, nullptr, "c"},
                                              {0, shared(ex::prop("n", "v")), "cv"},
                                              {1, shared(ex::prop("n", "v")), "s"},
                                              {5, shared(ex::prop("n", "v")), "l"},
                                              {0, shared(ex::prop("n", "v")), "d", true},
                                              {3, shared(ex::prop("n", "v")), "lo"},
                                              {4, shared(ex::prop("n", "v")), "hi"},
                                              {2, shared(ex::prop("n", "v")), "a"}};
    const std::vector<GroupByItem> by = {{shared(ex::prop("n", "k")), "k"}, {shared(ex::prop("n", "r")), "r"}};
    AggregateOperator held(source(spillRows(kKeys)), items, by, nullptr);
    // The largest budget keeps all groups in memory, which makes this run the reference for both
    // order and content.
    held.setSpillBudget(std::numeric_limits<size_t>::max());
    const std::vector<std::string> inOrder = groupTexts(drain(held));
    const std::vector<std::string> expected = sorted(inOrder);
    // Of the 15000 keys, 9375 are distinct, and the zeros, nulls, NaNs and true add four more.
    // With two values of r that makes 18758 groups.
    ASSERT_GT(expected.size(), size_t{15000});

    AggregateOperator spilled(source(spillRows(kKeys)), items, by, nullptr);
    spilled.setSpillBudget(1);
    const std::vector<std::string> out = groupTexts(drain(spilled));
    // The changed order is the sign that groups really were spilled; without this check the test
    // would also pass if the budget of 1 had no effect.
    EXPECT_NE(out, inOrder);
    EXPECT_EQ(sorted(out), expected);
    // Closing after one batch leaves spilled groups unread; the next run must start afresh, with
    // nothing lost or counted twice.
    spilled.open();
    ASSERT_TRUE(spilled.next().has_value());
    spilled.close();
    EXPECT_EQ(sorted(groupTexts(drain(spilled))), expected);

    const char* saved = std::getenv("TMPDIR");
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", "/nonexistent-directory-for-grouping", 1);
    AggregateOperator nowhere(source(spillRows(kKeys)), items, by, nullptr);
    nowhere.setSpillBudget(1);
    const std::vector<std::string> unspilled = groupTexts(drain(nowhere));
    // The variable belongs to the whole process, so it is put back for later tests; one that was
    // not set is removed again, as an empty value would not be the same.
    if (saved != nullptr) {
        ::setenv("TMPDIR", before.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // Compared without sorting: the fallback to memory must also keep the order of first
    // appearance.
    EXPECT_EQ(unspilled, inOrder);
}

TEST(AggregateOperator, PercentileOutsideTheRangeFailsAtOpen) {
    for (double p : {-0.5, 1.01, std::nan("")}) {
        AggregateOperator agg(source({{}}), {{8, shared(ex::var("x")), "p", false, p}}, {}, nullptr);
        // Construction accepts the bad value, and open refuses it before any row is read, so the
        // error does not depend on the input, which is empty here.
        EXPECT_THROW(agg.open(), std::runtime_error);
    }
}

}  // namespace
}  // namespace graph::query::execution::operators
