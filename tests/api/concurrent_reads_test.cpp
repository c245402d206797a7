// Eight readers, each running statements in read-only transactions of its
// own, and one writer committing and rolling back, all through the public
// interface on one database. The writer keeps three things true of every
// state it commits: the balances sum to a constant, the tally node counts
// the accounts, and each account has one IN relationship to the tally. A
// transaction it rolls back breaks all three. Each reader checks them
// inside its transaction, by a whole count, by a walk and by one keyed
// lookup per account, and checks that the same statements answer the same
// the second time round in the same transaction.
//
// QAV_CONCURRENT_READS_STEPS sets the writer's transactions (default 100).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qav/qav.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"
#include "support/thread_faults.hpp"

namespace {

constexpr int kReaders = 8;
constexpr int64_t kAccounts = 16;
constexpr int64_t kStart = 100;
constexpr int64_t kTotal = kAccounts * kStart;

template <class Runner>
qav::Result run(const Runner& runner, const std::string& query, const qav::Params& params = {}) {
    qav::Result result = runner.execute(query, params);
    if (!result.isSuccess()) throw std::runtime_error(query + ": " + result.getError());
    return result;
}

// The integer columns of a one-row answer, -1 for a missing row or value.
template <class Runner>
std::vector<int64_t> integers(const Runner& runner, const std::string& query, const qav::Params& params = {}) {
    const qav::Result result = run(runner, query, params);
    std::vector<int64_t> out(static_cast<size_t>(result.getColumnCount()), -1);
    if (!result.hasNext()) return out;
    result.next();
    for (int i = 0; i < result.getColumnCount(); ++i) {
        const qav::Value value = result.get(i);
        if (std::holds_alternative<int64_t>(value)) out[static_cast<size_t>(i)] = std::get<int64_t>(value);
    }
    return out;
}

// What one reader sees of the database; every field in one state.
struct View {
    int64_t accounts = 0;
    int64_t sum = 0;
    int64_t tally = 0;
    int64_t walked = 0;
    int64_t found = 0;      // accounts found by key
    int64_t foundSum = 0;   // their balances

    bool operator==(const View& other) const {
        return std::tie(accounts, sum, tally, walked, found, foundSum) ==
               std::tie(other.accounts, other.sum, other.tally, other.walked, other.found, other.foundSum);
    }
    std::string text() const {
        return "accounts " + std::to_string(accounts) + ", sum " + std::to_string(sum) + ", tally " +
               std::to_string(tally) + ", walked " + std::to_string(walked) + ", found " + std::to_string(found) +
               " summing " + std::to_string(foundSum);
    }
};

// keys: every key an account has had, as many as were ever given out.
View read(const qav::Transaction& tx, int64_t keys) {
    View view;
    const auto whole = integers(tx, "MATCH (a:Account) RETURN count(a) AS n, sum(a.balance) AS s");
    view.accounts = whole[0];
    view.sum = whole[1];
    view.tally = integers(tx, "MATCH (t:Tally) RETURN t.accounts AS n")[0];
    view.walked = integers(tx, "MATCH (:Account)-[:IN]->(:Tally) RETURN count(*) AS n")[0];
    for (int64_t key = 0; key < keys; ++key) {
        const auto one =
            integers(tx, "MATCH (a:Account {key: $key}) RETURN count(a) AS n, sum(a.balance) AS s", {{"key", key}});
        if (one[0] == 0) continue;  // gone, and the sum of nothing is null
        view.found += one[0];
        view.foundSum += one[1];
    }
    return view;
}

std::string problemOf(const View& view) {
    if (view.sum != kTotal || view.foundSum != kTotal) return "the balances do not sum to the total";
    if (view.accounts != view.tally || view.walked != view.tally || view.found != view.tally)
        return "the tally does not count the accounts";
    return "";
}

TEST(ConcurrentReads, ReadOnlyTransactionsSeeOneCommittedStateWhileAWriterCommitsAndRollsBack) {
    graph::test::TempDir dir;
    qav::Database db(dir.file("graph.db"));
    run(db, "CREATE INDEX ON :Account(key)");
    run(db, "CREATE (:Tally {accounts: $n})", {{"n", kAccounts}});
    for (int64_t key = 0; key < kAccounts; ++key) {
        run(db, "MATCH (t:Tally) CREATE (:Account {key: $key, balance: $start})-[:IN]->(t)",
            {{"key", key}, {"start", kStart}});
    }

    // Raised before a commit that adds an account, so a reader that reads
    // it after its begin knows every key its state can hold.
    std::atomic<int64_t> keysGiven{kAccounts};
    std::atomic<bool> stop{false};
    graph::test::ThreadFaults faults;
    const auto fault = [&](const std::string& text) { faults.add(text); };

    std::vector<int64_t> transactions(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            while (!stop.load()) {
                try {
                    qav::Transaction tx = db.beginReadOnlyTransaction();
                    const int64_t keys = keysGiven.load();
                    const View first = read(tx, keys);
                    if (const std::string problem = problemOf(first); !problem.empty())
                        fault("reader " + std::to_string(r) + ": " + problem + ": " + first.text());
                    const View again = read(tx, keys);
                    if (!(again == first))
                        fault("reader " + std::to_string(r) + ": " + first.text() + ", then " + again.text());
                    tx.commit();
                    ++transactions[r];
                } catch (const std::exception& e) {
                    fault("reader " + std::to_string(r) + ": " + e.what());
                }
            }
        });
    }

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<int64_t> alive;
    for (int64_t key = 0; key < kAccounts; ++key) alive.push_back(key);
    const auto pick = [&] { return alive[random() % alive.size()]; };
    const int steps = qav::test::envCount("QAV_CONCURRENT_READS_STEPS", 100);
    int commits = 0;
    int rollbacks = 0;
    try {
        for (int step = 0; step < steps; ++step) {
            qav::Transaction tx = db.beginTransaction();
            switch (random() % 4) {
                case 0: {  // a transaction that breaks everything, rolled back
                    run(tx, "MATCH (a:Account {key: $key}) SET a.balance = a.balance + 1000000", {{"key", pick()}});
                    run(tx, "MATCH (t:Tally) CREATE (:Account {key: $key, balance: 1})-[:IN]->(t)",
                        {{"key", keysGiven.load()}});
                    run(tx, "MATCH (t:Tally) SET t.accounts = -5");
                    tx.rollback();
                    ++rollbacks;
                    continue;
                }
                case 1: {  // a new account
                    const int64_t key = keysGiven.fetch_add(1);
                    run(tx, "MATCH (t:Tally) CREATE (:Account {key: $key, balance: 0})-[:IN]->(t)", {{"key", key}});
                    run(tx, "MATCH (t:Tally) SET t.accounts = t.accounts + 1");
                    alive.push_back(key);
                    break;
                }
                case 2: {  // an account goes, its balance to an heir
                    if (alive.size() < 2) break;
                    const size_t at = random() % alive.size();
                    const int64_t gone = alive[at];
                    const int64_t heir = alive[(at + 1) % alive.size()];
                    run(tx, "MATCH (a:Account {key: $gone}), (b:Account {key: $heir}) SET b.balance = b.balance + a.balance",
                        {{"gone", gone}, {"heir", heir}});
                    run(tx, "MATCH (a:Account {key: $gone}) DETACH DELETE a", {{"gone", gone}});
                    run(tx, "MATCH (t:Tally) SET t.accounts = t.accounts - 1");
                    alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                }
                default: {  // a transfer, in two statements
                    const int64_t from = pick();
                    const int64_t to = pick();
                    const int64_t amount = static_cast<int64_t>(random() % 50);
                    run(tx, "MATCH (a:Account {key: $key}) SET a.balance = a.balance - $amount",
                        {{"key", from}, {"amount", amount}});
                    run(tx, "MATCH (a:Account {key: $key}) SET a.balance = a.balance + $amount",
                        {{"key", to}, {"amount", amount}});
                    break;
                }
            }
            tx.commit();
            ++commits;
        }
    } catch (const std::exception& e) {
        fault(std::string("writer: ") + e.what());
    }
    stop = true;
    for (auto& t : readers) t.join();

    faults.report();
    EXPECT_GT(commits, 0);
    EXPECT_GT(rollbacks, 0);
    for (int r = 0; r < kReaders; ++r) EXPECT_GT(transactions[r], 0) << "reader " << r;
    std::cout << "concurrent reads: " << commits << " commits, " << rollbacks << " rollbacks, reader transactions";
    for (int64_t n : transactions) std::cout << ' ' << n;
    std::cout << '\n';
    qav::Transaction tx = db.beginReadOnlyTransaction();
    const View last = read(tx, keysGiven.load());
    EXPECT_EQ(problemOf(last), "") << last.text();
    EXPECT_EQ(last.tally, static_cast<int64_t>(alive.size()));
    tx.commit();
}

}  // namespace
