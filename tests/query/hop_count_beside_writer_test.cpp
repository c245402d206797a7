// Keyed hop counts in read-only transactions while a writer grows and cuts
// the hubs' chains. Between two commits the writer adds a segment's worth of
// other relationships, so that consecutive relationships of one chain lie in
// different segments, each placed once for its prefetch and its read. Every
// committed state gives each hub the same degree, and a transaction the
// writer rolls back gives one hub more; a reader checks inside its
// transaction that the counted forms (far node unlabelled and labelled) give
// every hub the same count, the count the general path gives, and the same
// again the second time round.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qav/qav.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_faults.hpp"

namespace {

constexpr int64_t kHubs = 4;
constexpr int kReaders = 4;
constexpr int kSteps = 24;

template <class Runner>
int64_t count(const Runner& runner, const std::string& query, int64_t hub) {
    qav::Result result = runner.execute(query, {{"i", hub}});
    if (!result.isSuccess()) throw std::runtime_error(query + ": " + result.getError());
    if (!result.hasNext()) return 0;
    result.next();
    const qav::Value value = result.get("c");
    return std::holds_alternative<int64_t>(value) ? std::get<int64_t>(value) : -1;
}

const char* const kForms[] = {
    "MATCH (a:Hub {i: $i})-[:KNOWS]->() RETURN count(*) AS c",
    "MATCH (a:Hub)-[:KNOWS]->(b:Leaf) WHERE a.i = $i RETURN count(*) AS c",
    // Kept on the general path: every relationship expanded.
    "MATCH (a:Hub {i: $i})-[r:KNOWS]->(b) RETURN count(DISTINCT r) AS c",
};

// Each hub's count by every form; empty when they all agree, else what differs.
std::string problemIn(const qav::Transaction& tx, std::vector<int64_t>& seen) {
    seen.clear();
    for (int64_t hub = 0; hub < kHubs; ++hub)
        for (const char* form : kForms) seen.push_back(count(tx, form, hub));
    for (size_t k = 1; k < seen.size(); ++k) {
        if (seen[k] != seen[0]) {
            std::string text = "counts differ:";
            for (const int64_t c : seen) text += " " + std::to_string(c);
            return text;
        }
    }
    return "";
}

TEST(HopCountBesideWriter, ReadOnlyTransactionsCountOneCommittedStateOfChainsAcrossSegments) {
    graph::test::TempDir dir;
    qav::Database db(dir.file("graph.db"));
    auto run = [&](const auto& runner, const std::string& query, const qav::Params& params = {}) {
        const qav::Result result = runner.execute(query, params);
        if (!result.isSuccess()) throw std::runtime_error(query + ": " + result.getError());
    };
    run(db, "CREATE INDEX ON :Hub(i)");
    run(db, "UNWIND range(0, $n - 1) AS i CREATE (:Hub {i: i})", {{"n", kHubs}});
    run(db, "CREATE (:Filler)");
    // One step: a relationship from every hub to a new leaf, then more than
    // a segment's slots of others.
    auto grow = [&](const qav::Transaction& tx, int64_t step) {
        run(tx, "MATCH (h:Hub) CREATE (h)-[:KNOWS]->(:Leaf {step: $s})", {{"s", step}});
        run(tx, "MATCH (f:Filler) UNWIND range(1, 520) AS k CREATE (f)-[:FILL]->(f)");
    };
    for (int64_t step = 0; step < 3; ++step) {
        qav::Transaction tx = db.beginTransaction();
        grow(tx, step);
        tx.commit();
    }
    db.save();

    std::atomic<bool> stop{false};
    graph::test::ThreadFaults faults;
    const auto fault = [&](const std::string& text) { faults.add(text); };
    std::atomic<int64_t> transactions{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::vector<int64_t> first, again;
            while (!stop.load()) {
                try {
                    qav::Transaction tx = db.beginReadOnlyTransaction();
                    if (const std::string problem = problemIn(tx, first); !problem.empty())
                        fault("reader " + std::to_string(r) + ": " + problem);
                    problemIn(tx, again);
                    if (again != first) fault("reader " + std::to_string(r) + ": the counts changed in a transaction");
                    tx.commit();
                    ++transactions;
                } catch (const std::exception& e) {
                    fault("reader " + std::to_string(r) + ": " + e.what());
                }
            }
        });
    }

    // Readers get through a transaction between the writer's steps.
    auto letReadersIn = [&] {
        const int64_t at = transactions.load();
        while (transactions.load() < at + 2 && !faults.any()) std::this_thread::yield();
    };
    try {
        for (int64_t step = 3; step < 3 + kSteps; ++step) {
            letReadersIn();
            qav::Transaction tx = db.beginTransaction();
            if (step % 4 == 0) {
                // One hub more, rolled back.
                run(tx, "MATCH (h:Hub {i: 0}) CREATE (h)-[:KNOWS]->(:Leaf {step: -1})");
                grow(tx, step);
                tx.rollback();
                continue;
            }
            if (step % 5 == 0) {
                // Every hub loses the relationship of an earlier step.
                run(tx, "MATCH (:Hub)-[r:KNOWS]->(b:Leaf {step: $s}) DELETE r", {{"s", step - 4}});
            } else {
                grow(tx, step);
            }
            tx.commit();
            if (step % 3 == 0) db.save();
        }
    } catch (const std::exception& e) {
        fault(std::string("writer: ") + e.what());
    }
    letReadersIn();  // and the last state
    stop = true;
    for (std::thread& reader : readers) reader.join();
    faults.report();

    // The last state, counted outside any transaction.
    const int64_t expected = count(db, kForms[2], 0);
    EXPECT_GT(expected, 3);
    for (int64_t hub = 0; hub < kHubs; ++hub)
        for (const char* form : kForms) EXPECT_EQ(count(db, form, hub), expected) << form << " of hub " << hub;
}

}  // namespace
