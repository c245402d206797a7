/*
 * Runs a child plan under PerfTrace, whose switch and totals are shared by the whole process. next
 * forwards the child's batches until they end, then turns the tracer's totals into one last batch.
 * The tracing flag follows the switch from open to whichever comes first of the end of the plan,
 * close or destruction.
 */
#include "query/execution/operators/profile_operator.hpp"

#include <algorithm>

#include "util/perf_trace.hpp"

namespace graph::query::execution::operators {

using debug::PerfTrace;

ProfileOperator::ProfileOperator(std::unique_ptr<PhysicalOperator> child_) : child(std::move(child_)) {}

ProfileOperator::~ProfileOperator() {
    // A failed plan is destroyed without close: tracing must not stay on
    // for the whole process.
    if (tracing) PerfTrace::setEnabled(false);
}

void ProfileOperator::open() {
    PerfTrace::setEnabled(true);
    tracing = true;
    // Cleared before the child opens, so earlier totals are dropped while the child's own opening
    // work is counted.
    PerfTrace::reset();
    if (child) child->open();
    stage = 0;
}

void ProfileOperator::close() {
    if (child) child->close();
    PerfTrace::setEnabled(false);
    tracing = false;
}

std::vector<std::string> ProfileOperator::getOutputVariables() const {
    std::vector<std::string> out = child ? child->getOutputVariables() : std::vector<std::string>{};
    for (const char* name : {"phase", "total_time_ms", "calls"}) {
        // A plan column that already bears one of these names is not listed a second time.
        if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    return out;
}

std::vector<PhysicalOperator*> ProfileOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

RecordBatch ProfileOperator::next() {
    if (stage == 2 || !child) return std::nullopt;
    RecordBatch batch = child->next();
    if (batch) return batch;
    // Set before the snapshot is examined, so the next call ends the stream whether or not there
    // were trace rows.
    stage = 2;
    auto snapshot = PerfTrace::snapshotAndReset();
    PerfTrace::setEnabled(false);
    tracing = false;
    if (snapshot.empty()) return std::nullopt;
    std::vector<Record> out;
    out.reserve(snapshot.size());
    for (const auto& [name, entry] : snapshot) {
        Record record;
        record.setValue("phase", PropertyValue(name));
        // Nanoseconds to milliseconds, keeping the fraction: 2500000 becomes 2.5.
        record.setValue("total_time_ms", PropertyValue(static_cast<double>(entry.totalNs) / 1000000.0));
        record.setValue("calls", PropertyValue(static_cast<int64_t>(entry.count)));
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace graph::query::execution::operators
