#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "util/thread_pool.hpp"
#include "query/execution/pool_tasks.hpp"
#include "query/query_context.hpp"
#include "query/execution/operator_test_support.hpp"

namespace graph::query::execution {
namespace {

using testing::BatchSourceOperator;

// An operator with one input that passes its batches on, to show that pool
// and context travel down getChildren and that the base setChild drops.
class PassThrough : public PhysicalOperator {
public:
    explicit PassThrough(std::unique_ptr<PhysicalOperator> child) : child_(std::move(child)) {}
    void open() override { child_->open(); }
    RecordBatch next() override { return child_->next(); }
    void close() override { child_->close(); }
    std::vector<std::string> getOutputVariables() const override { return child_->getOutputVariables(); }
    std::string toString() const override { return "PassThrough"; }
    std::vector<PhysicalOperator*> getChildren() const override { return {child_.get()}; }

private:
    std::unique_ptr<PhysicalOperator> child_;
};

Record valueRecord(int64_t v) {
    Record r;
    r.setValue("x", PropertyValue(v));
    return r;
}

TEST(PhysicalOperator, EmptyBatchesAreNotTheEndAndReopenRestarts) {
    auto source = std::make_unique<BatchSourceOperator>(
        std::vector<std::vector<Record>>{{}, {valueRecord(1)}, {}, {valueRecord(2), valueRecord(3)}},
        std::vector<std::string>{"x"});
    BatchSourceOperator* raw = source.get();
    PassThrough root(std::move(source));
    for (int run = 0; run < 2; ++run) {
        std::vector<Record> rows = testing::drain(root);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(*rows[2].getValue("x"), PropertyValue(int64_t{3}));
    }
    EXPECT_EQ(raw->openCalls, 2);
    EXPECT_EQ(raw->closeCalls, 2);
}

TEST(PhysicalOperator, PoolAndContextReachEveryListedInput) {
    auto source = std::make_unique<BatchSourceOperator>(std::vector<std::vector<Record>>{}, std::vector<std::string>{});
    BatchSourceOperator* raw = source.get();
    PassThrough root(std::move(source));
    EXPECT_EQ(raw->threadPool, nullptr);
    EXPECT_EQ(raw->queryContext, nullptr);
    concurrent::ThreadPool pool(2);
    QueryContext context;
    testing::propagateThreadPool(&root, &pool);
    testing::propagateQueryContext(&root, &context);
    EXPECT_EQ(raw->threadPool, &pool);
    EXPECT_EQ(raw->queryContext, &context);
    EXPECT_TRUE(testing::drain(root).empty());
}

TEST(PhysicalOperator, BaseSetChildDestroysTheGivenOperator) {
    struct Probe : BatchSourceOperator {
        explicit Probe(bool* destroyed) : BatchSourceOperator({}, {}), destroyed_(destroyed) {}
        ~Probe() override { *destroyed_ = true; }
        bool* destroyed_;
    };
    bool destroyed = false;
    BatchSourceOperator source({}, {});
    source.setChild(std::make_unique<Probe>(&destroyed));
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(source.getChildren().empty());
}

TEST(QueryContext, GuardRunsItsRealCheckEvery1024thCall) {
    QueryContext context;
    context.checkGuard();  // no guard: nothing happens

    QueryGuard guard(1, 0);
    guard.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    context.guard = &guard;
    for (int i = 0; i < 1023; ++i) context.checkGuard();
    try {
        context.checkGuard();
        FAIL() << "the 1024th call should have tested the deadline";
    } catch (const QueryTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Query exceeded timeout of 1ms");
    }
    EXPECT_EQ(guard.checkCounter, 1024u);
}

TEST(QueryContext, GuardLimitsAndMessages) {
    QueryGuard none(0, -5);
    EXPECT_FALSE(none.hasTimeout);
    EXPECT_FALSE(none.hasMemoryLimit);
    EXPECT_NO_THROW(none.checkSlow());

    QueryGuard tiny(0, 1);
    EXPECT_EQ(tiny.maxMemoryBytes, uint64_t{1} << 20);
    EXPECT_GT(QueryGuard::getCurrentAnonymousBytes(), uint64_t{1} << 20);
    try {
        tiny.checkSlow();
        FAIL() << "a test process is far above 1 MiB";
    } catch (const QueryMemoryExceededException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Query exceeded memory limit of 1MB (current anonymous memory: ", 0),
                  0u);
    }
    EXPECT_EQ(QueryContext{}.parametersOrNull(), nullptr);
}

// Pool threads do not carry the query thread's transaction view; the helper
// hands it to every task and leaves each worker with its own afterwards.
TEST(PoolTasks, TasksRunInTheCallersTransactionView) {
    concurrent::ThreadPool pool(4);
    const auto* fakeSnapshot = reinterpret_cast<const storage::CommittedSnapshot*>(&pool);
    storage::DataManager::ThreadView mine{true, fakeSnapshot};
    std::atomic<int> seen{0};
    std::atomic<int> onOtherThreads{0};
    const std::thread::id caller = std::this_thread::get_id();
    {
        storage::DataManager::ScopedThreadView scope(mine);
        parallelForInCallerView(pool, 0, 64, [&](unsigned long) {
            const auto view = storage::DataManager::currentThreadView();
            if (view.readOnlyMode && view.snapshot == fakeSnapshot) ++seen;
            if (std::this_thread::get_id() != caller) ++onOtherThreads;
        });
    }
    EXPECT_EQ(seen.load(), 64);
    EXPECT_GT(onOtherThreads.load(), 0);
    EXPECT_FALSE(storage::DataManager::currentThreadView().readOnlyMode);

    std::atomic<int> leaked{0};
    pool.parallelFor(0, 64, [&](unsigned long) {
        const auto view = storage::DataManager::currentThreadView();
        if (view.readOnlyMode || view.snapshot != nullptr) ++leaked;
    });
    EXPECT_EQ(leaked.load(), 0);
}

}  // namespace
}  // namespace graph::query::execution
