#include "query/execution/operators/aggregate_operator.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "query/execution/operators/degree_count_operator.hpp"
#include "query/execution/operators/filter_operator.hpp"
#include "query/execution/operators/node_scan_operator.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/expression.hpp"
#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::execution::operators {

namespace {

const char* functionName(AggregateFunctionKind kind) {
    static const char* const names[] = {"count",  "sum",    "avg",            "min",           "max",
                                        "collect", "stdev", "stdevp", "percentiledisc", "percentilecont"};
    return kind >= 0 && kind < 10 ? names[kind] : "unknown";
}

const std::string* bareVariable(const expressions::Expression* expression) {
    if (expression == nullptr || expression->getExpressionType() != expressions::ExpressionType::VARIABLE) return nullptr;
    return &static_cast<const expressions::VariableReferenceExpression*>(expression)->getVariableName();
}

// Functions whose result depends on their arguments alone.
bool isPureFunction(const std::string& name) {
    static const char* const names[] = {"tointeger", "tofloat", "toboolean", "tostring", "abs",     "ceil",
                                        "floor",     "round",   "sign",      "sqrt",     "tolower", "toupper",
                                        "trim",      "size",    "coalesce"};
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* pure : names)
        if (lower == pure) return true;
    return false;
}

// Whether e's value follows from the keys of variable it reads (added to
// keys) and the parameters alone.
bool isPureOverKeys(const expressions::Expression* e, const std::string& variable, std::set<std::string>& keys) {
    using expressions::ExpressionType;
    if (e == nullptr) return true;
    switch (e->getExpressionType()) {
        case ExpressionType::LITERAL:
        case ExpressionType::PARAMETER:
            return true;
        case ExpressionType::PROPERTY_ACCESS: {
            const auto* v = static_cast<const expressions::VariableReferenceExpression*>(e);
            if (v->getVariableName() != variable) return false;
            keys.insert(v->getPropertyName());
            return true;
        }
        case ExpressionType::BINARY_OP: {
            const auto* b = static_cast<const expressions::BinaryOpExpression*>(e);
            return isPureOverKeys(b->getLeft(), variable, keys) && isPureOverKeys(b->getRight(), variable, keys);
        }
        case ExpressionType::UNARY_OP:
            return isPureOverKeys(static_cast<const expressions::UnaryOpExpression*>(e)->getOperand(), variable, keys);
        case ExpressionType::FUNCTION_CALL: {
            const auto* f = static_cast<const expressions::FunctionCallExpression*>(e);
            if (f->isDistinct() || !isPureFunction(f->getFunctionName())) return false;
            for (const auto& a : f->getArguments())
                if (!isPureOverKeys(a.get(), variable, keys)) return false;
            return true;
        }
        default:
            return false;
    }
}

// Memo keys match exactly: a double by its bits (0.0 and -0.0 may group
// alike yet print apart), and only scalars, which hold no doubles inside.
bool memoizable(const PropertyValue& v) { return v.index() <= 4; }
bool sameExactly(const PropertyValue& a, const PropertyValue& b) {
    if (a.index() != b.index()) return false;
    switch (a.index()) {
        case 0: return true;
        case 1: return a.get<bool>() == b.get<bool>();
        case 2: return a.get<int64_t>() == b.get<int64_t>();
        case 3: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default: return a.get<std::string>() == b.get<std::string>();
    }
}

// Past this many tuples the memo stops growing: keys of many distinct
// values would make it a copy of the input.
constexpr size_t kMemoLimit = 1 << 14;

// Groups past which freeing them gives the freed heap back to the system:
// the many small blocks of a large grouping would otherwise stay resident
// after it. Below it the memory is kept, as the next grouping would have to
// fault the same pages in again (a few percent of a smaller grouping).
constexpr size_t kTrimGroups = size_t{1} << 18;

// What an accumulator object is taken to cost in the spill budget.
constexpr size_t kAccumulatorBytes = 64;
// A partition spilled this often is grouped in memory whatever its size: by
// then its keys share 24 bits of two independent hashes.
constexpr unsigned kMaxSpillDepth = 6;

// The record a group read back from a partition is made from; such groups
// bind no entity.
const Record kNoRecord;

std::atomic<size_t> defaultSpillBudget{AggregateOperator::kDefaultSpillBudget};

void giveBackFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

AggregateOperator::AggregateOperator(std::unique_ptr<PhysicalOperator> child, std::vector<AggregateItem> aggregateItems,
                                     std::vector<GroupByItem> groupByItems, storage::DataManager* dataManager)
    : child_(std::move(child)),
      aggregateItems_(std::move(aggregateItems)),
      groupByItems_(std::move(groupByItems)),
      dataManager_(dataManager),
      spillBudget_(defaultSpillBudget.load()) {
    for (const auto& item : groupByItems_) groupSources_.emplace_back(item.expression.get());
    for (const auto& item : aggregateItems_) argumentSources_.emplace_back(item.expression.get());
    probe_.resize(groupByItems_.size());
    probeScratch_.resize(groupByItems_.size());
    int32_t counts = 0;
    int32_t objects = 0;
    for (const auto& item : aggregateItems_) {
        const bool plainCount = item.function == 0 && !item.distinct;
        countSlot_.push_back(plainCount ? counts++ : -1);
        objectSlot_.push_back(plainCount ? -1 : objects++);
    }
}

void AggregateOperator::setDefaultSpillBudget(size_t bytes) { defaultSpillBudget = bytes; }

AggregateOperator::ValueSource::ValueSource(const expressions::Expression* e)
    : expression(e), bareVariable(operators::bareVariable(e)), property(e) {}

AggregateOperator::~AggregateOperator() = default;

void AggregateOperator::freshAccumulators(std::unique_ptr<AggregateAccumulator>* objects) const {
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        const AggregateItem& item = aggregateItems_[i];
        if (objectSlot_[i] >= 0)
            objects[objectSlot_[i]] = makeAccumulator(item.function, item.distinct, item.percentile);
    }
}

PropertyValue AggregateOperator::resultOf(const Slots& slots, size_t item) const {
    if (countSlot_[item] >= 0) return PropertyValue(slots.counts[countSlot_[item]]);
    return slots.objects[objectSlot_[item]]->getResult();
}

void AggregateOperator::open() {
    for (const auto& item : aggregateItems_)
        if (item.function == 8 || item.function == 9) checkPercentile(item.percentile);
    if (child_) child_->open();
    bool entities = false;
    for (const ValueSource& source : groupSources_) entities = entities || source.bareVariable != nullptr;
    const size_t objects = static_cast<size_t>(std::count(countSlot_.begin(), countSlot_.end(), -1));
    const size_t counts = aggregateItems_.size() - objects;
    groups_.reset(groupByItems_.size(), objects, counts, entities);
    groupIndex_.clear();
    objectCount_ = objects;
    countCount_ = counts;
    dropSpill();
    drained_ = false;
    emitted_ = 0;
    finished_ = false;
    accumulators_.clear();
    accumulators_.resize(objects);
    freshAccumulators(accumulators_.data());
    counts_.assign(counts, 0);
    // Built again at the first value row, its labels resolved then: a label
    // created since the last run has a token now.
    scanNode_.reset();
    scanRow_.clear();
}

void AggregateOperator::close() {
    if (child_) child_->close();
    dropSpill();
    accumulators_.clear();
    const bool trimmed = releaseGroups();
    groupIndex_ = {};
    groupMemo_.clear();
    groupMemo_.shrink_to_fit();
    groupMemoIndex_ = {};
    scanValues_ = {};
    scanRow_.clear();
    scanNode_.reset();
    for (PropertyValue& value : probeScratch_) value = PropertyValue();
    argumentScratch_ = PropertyValue();
    releaseRunBuffer(weights_);
    // The input's tables (a degree table, a scan's candidates) are gone too.
    if (trimDue_ && !trimmed) giveBackFreedMemory();
    trimDue_ = false;
}

void AggregateOperator::recycle(std::vector<Record>&& spent) {
    if (!groupByItems_.empty() || spent.size() != 1 || !spareOutput_.empty()) return;
    spent.front().clear();
    spareOutput_ = std::move(spent);
}

void AggregateOperator::dropSpill() {
    // Nothing of a spill is left (the common case, twice a run): no work.
    if (!spill_ && pending_.empty() && held_.capacity() == 0 && spilledKeys_.capacity() == 0 &&
        spillScratch_.capacity() <= std::string().capacity() && depth_ == 0 && !spillUnavailable_)
        return;
    spill_.reset();
    pending_.clear();
    held_ = {};
    spilledKeys_ = {};
    spillScratch_ = std::string();
    depth_ = 0;
    spillUnavailable_ = false;
}

bool AggregateOperator::releaseGroups() {
    const bool large = groups_.size() >= kTrimGroups;
    groups_.clear();
    if (large) {
        giveBackFreedMemory();
        trimDue_ = true;
    }
    return large;
}

std::vector<std::string> AggregateOperator::getOutputVariables() const {
    std::vector<std::string> names;
    for (const auto& g : groupByItems_) names.push_back(g.alias);
    for (const auto& a : aggregateItems_) names.push_back(a.alias);
    return names;
}

std::string AggregateOperator::toString() const {
    std::string text = "Aggregate(";
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        const auto& item = aggregateItems_[i];
        if (i > 0) text += ", ";
        const std::string expr = item.expression ? item.expression->toString() : std::string();
        text += std::string(functionName(item.function)) + "(" + expr + ")";
        if (!item.alias.empty() && item.expression && item.alias != expr) text += " AS " + item.alias;
    }
    return text + ")";
}

PropertyValue AggregateOperator::evaluate(const expressions::Expression* expression, const Record& record) const {
    const auto* parameters = queryContext != nullptr ? queryContext->parametersOrNull() : nullptr;
    return expressions::ExpressionEvaluationHelper::evaluate(expression, record, dataManager_, parameters);
}

const PropertyValue* AggregateOperator::read(ValueSource& source, const Record& record, PropertyValue& scratch) const {
    if (source.bareVariable != nullptr) {
        // The evaluator's order for a bare variable: node, edge, value. An
        // entity is read as a reference, so collect(n) keeps nodes.
        if (Record::SharedNode node = record.shareNode(*source.bareVariable)) {
            scratch = PropertyValue(EntityReference(std::move(node)));
            return &scratch;
        }
        if (Record::SharedEdge edge = record.shareEdge(*source.bareVariable)) {
            scratch = PropertyValue(EntityReference(std::move(edge)));
            return &scratch;
        }
        if (const PropertyValue* value = record.findValue(*source.bareVariable)) return value;
    } else if (const PropertyValue* value = source.property.peek(record)) {
        return value;
    }
    scratch = source.expression != nullptr ? evaluate(source.expression, record) : PropertyValue();
    return &scratch;
}

void AggregateOperator::updateAccumulators(const Record& record, const Slots& slots) {
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        if (aggregateItems_[i].expression == nullptr) {
            if (aggregateItems_[i].function == 0) fold(slots, i, one_);
            continue;
        }
        fold(slots, i, *read(argumentSources_[i], record, argumentScratch_));
    }
}

void AggregateOperator::addGroup(const Record& record, uint64_t hash) {
    const size_t g = groupByItems_.size();
    const size_t group = groups_.add(probe_.data());
    freshAccumulators(groups_.accumulators(group));  // counts start at zero
    // The group binds the entity of its first row; the key holds a reference.
    if (Record::SharedNode* nodes = groups_.nodes(group)) {
        Record::SharedEdge* edges = groups_.edges(group);
        for (size_t j = 0; j < g; ++j) {
            const std::string* name = groupSources_[j].bareVariable;
            if (name == nullptr) continue;
            nodes[j] = record.shareNode(*name);
            if (!nodes[j]) edges[j] = record.shareEdge(*name);
        }
    }
    groupIndex_.insert(hash, group);
}

bool AggregateOperator::accumulate(const Record& record) {
    const std::optional<Slots> slots = accumulatorsOf(record);
    if (!slots) {
        spillRow(record, 1);
        return false;
    }
    updateAccumulators(record, *slots);
    return true;
}

std::optional<AggregateOperator::Slots> AggregateOperator::accumulatorsOf(const Record& record) {
    const size_t g = groupByItems_.size();
    if (g == 0) return Slots{accumulators_.data(), counts_.data()};
    for (size_t j = 0; j < g; ++j) probe_[j] = read(groupSources_[j], record, probeScratch_[j]);
    return slotsOfProbe(record);
}

std::optional<AggregateOperator::Slots> AggregateOperator::slotsOfProbe(const Record& record) {
    const uint64_t hash = fingerprintHash(probe_.data(), groupByItems_.size());
    const auto same = [&](size_t position) { return groups_.keysEqual(position, probe_.data()); };
    size_t position = groupIndex_.find(hash, same);
    if (position == FingerprintIndex::npos) {
        // A key holding an entity stays in memory, spilling or not: its
        // group binds the entity of its first row. It is so whatever the
        // row, so every row of the key goes the same way.
        bool spillable = true;
        for (const PropertyValue* key : probe_) spillable = spillable && !key->containsEntity();
        if (spillable && spilling()) {
            probeHash_ = hash;
            return std::nullopt;
        }
        addGroup(record, hash);
        position = groups_.size() - 1;
    }
    lastGroup_ = position;
    return slotsOf(position);
}

void AggregateOperator::foldWeighted(const Slots& slots, size_t item, const PropertyValue& value, int64_t weight) {
    if (countSlot_[item] >= 0) {
        if (!value.isNull()) slots.counts[countSlot_[item]] += weight;
        return;
    }
    AggregateAccumulator& accumulator = *slots.objects[objectSlot_[item]];
    for (int64_t k = 0; k < weight; ++k) {
        if (queryContext != nullptr && (k & 0xfff) == 0xfff) queryContext->checkGuard(0x1000);
        accumulator.update(value);
    }
}

bool AggregateOperator::spilling() {
    if (spill_) return true;
    // Weighed as each chunk of groups fills: the store grows by chunks.
    const size_t held = groups_.size();
    if (spillUnavailable_ || depth_ >= kMaxSpillDepth || held == 0 ||
        (held & (AggregateGroups::kChunkGroups - 1)) != 0)
        return false;
    // The index as it will be once the next chunk is full.
    const size_t bytes = groups_.memoryBytes() + FingerprintIndex::bytesFor(held + AggregateGroups::kChunkGroups) +
                         held * objectCount_ * kAccumulatorBytes;
    if (bytes <= spillBudget_) return false;
    spill_ = SpillPartitions::create(depth_);
    // Without temporary files the groups go on growing in memory.
    if (!spill_) spillUnavailable_ = true;
    return spill_ != nullptr;
}

void AggregateOperator::spillRow(const Record& record, int64_t weight) {
    std::string& row = spillScratch_;
    row.clear();
    spillPutVarint(row, static_cast<uint64_t>(weight));
    for (size_t j = 0; j < groupByItems_.size(); ++j) spillPutValue(row, *probe_[j], held_);
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        if (aggregateItems_[i].expression == nullptr) continue;
        const PropertyValue& value = *read(argumentSources_[i], record, argumentScratch_);
        // A plain count reads only whether its value is null.
        if (countSlot_[i] >= 0) {
            row.push_back(value.isNull() ? 0 : 1);
        } else {
            spillPutValue(row, value, held_);
        }
    }
    spill_->append(probeHash_, row);
}

void AggregateOperator::foldSpilledRow(const std::string& row) {
    const char* p = row.data();
    const char* const end = p + row.size();
    const auto weight = static_cast<int64_t>(spillGetVarint(p, end));
    const size_t g = groupByItems_.size();
    for (size_t j = 0; j < g; ++j) {
        spilledKeys_[j] = spillGetValue(p, end, held_);
        probe_[j] = &spilledKeys_[j];
    }
    const std::optional<Slots> slots = slotsOfProbe(kNoRecord);
    if (!slots) {
        spill_->append(probeHash_, row);
        return;
    }
    for (size_t i = 0; i < aggregateItems_.size(); ++i) {
        if (aggregateItems_[i].expression == nullptr) {
            if (aggregateItems_[i].function == 0) foldWeighted(*slots, i, one_, weight);
            continue;
        }
        if (countSlot_[i] >= 0) {
            if (p >= end) throw std::runtime_error("A grouping's temporary file holds a damaged row.");
            if (*p++ != 0) slots->counts[countSlot_[i]] += weight;
            continue;
        }
        foldWeighted(*slots, i, spillGetValue(p, end, held_), weight);
    }
}

void AggregateOperator::finishSpilling() {
    if (!spill_) return;
    for (std::unique_ptr<SpillFile>& file : spill_->finish()) pending_.emplace_back(std::move(file), depth_ + 1);
    spill_.reset();
}

bool AggregateOperator::loadNextPartition() {
    if (pending_.empty()) return false;
    // The last written first: a partition's own partitions are done before
    // its siblings, so few files are open at once.
    std::unique_ptr<SpillFile> file = std::move(pending_.back().first);
    depth_ = pending_.back().second;
    pending_.pop_back();
    groups_.reset(groupByItems_.size(), objectCount_, countCount_, false);
    groupIndex_.clear();
    emitted_ = 0;
    spilledKeys_.resize(groupByItems_.size());
    size_t rows = 0;
    std::string row;
    while (file->next(row)) {
        if ((++rows & 0x3ff) == 0 && queryContext != nullptr) queryContext->checkGuard(guardWork(0x400));
        foldSpilledRow(row);
    }
    file.reset();
    groupIndex_ = {};
    finishSpilling();
    return true;
}

NodeScanOperator* AggregateOperator::valueScanOf() {
    // The answer depends on the tree's shape alone: found once.
    if (!valueScanKnown_) {
        valueScan_ = findValueScan();
        valueScanKnown_ = true;
    }
    return valueScan_;
}

WeightedRowsOperator* AggregateOperator::weightedChild() {
    if (!weightedKnown_) {
        weighted_ = dynamic_cast<WeightedRowsOperator*>(child_.get());
        weightedKnown_ = true;
    }
    return weighted_;
}

NodeScanOperator* AggregateOperator::findValueScan() {
    // Filters straight over the scan read only keys the scan loads: the
    // plan converter loads every key a condition of the chain reads.
    scanFilters_.clear();
    PhysicalOperator* below = child_.get();
    while (auto* filter = dynamic_cast<FilterOperator*>(below)) {
        scanFilters_.push_back(filter);
        const std::vector<PhysicalOperator*> children = filter->getChildren();
        below = children.size() == 1 ? children.front() : nullptr;
    }
    auto* scan = dynamic_cast<NodeScanOperator*>(below);
    if (scan == nullptr || !scan->getConfig().loadKeys) return nullptr;
    // The plan converter limits the loaded keys only where every use is a
    // v.key read, except a bare v counted: count(v) counts rows, while
    // DISTINCT and every other use need the node itself.
    const std::string& variable = scan->getConfig().variable;
    for (const ValueSource& source : groupSources_) {
        if (source.bareVariable != nullptr && *source.bareVariable == variable) return nullptr;
    }
    for (size_t i = 0; i < argumentSources_.size(); ++i) {
        const ValueSource& source = argumentSources_[i];
        if (source.bareVariable == nullptr || *source.bareVariable != variable) continue;
        if (aggregateItems_[i].function != 0 || aggregateItems_[i].distinct) return nullptr;
    }
    std::reverse(scanFilters_.begin(), scanFilters_.end());
    return scan;
}

void AggregateOperator::accumulateScanValues(NodeScanOperator& scan) {
    const std::vector<std::string>& keys = *scan.getConfig().loadKeys;
    const size_t width = keys.size();
    if (!scanNode_) {
        scanNode_ = std::make_shared<Node>();
        // Every row carries the scan's labels, which a filter of several
        // labels over the scan checks again.
        if (dataManager_ != nullptr) {
            for (const std::string& label : scan.getConfig().labels)
                scanNode_->addLabelId(dataManager_->resolveTokenId(label));
        }
        scanRow_.clear();
        scanRow_.setNode(scan.getConfig().variable, Record::SharedNode(scanNode_));
    }
    // The columns the memo keys on, when every grouping item allows one.
    std::vector<size_t> memoColumns;
    bool memo = !groupByItems_.empty();
    {
        std::set<std::string> used;
        for (size_t j = 0; memo && j < groupByItems_.size(); ++j)
            memo = isPureOverKeys(groupByItems_[j].expression.get(), scan.getConfig().variable, used);
        for (size_t k = 0; memo && k < width; ++k)
            if (used.count(keys[k]) != 0) memoColumns.push_back(k);
        // A key the scan does not load would be missing from the tuple.
        memo = memo && memoColumns.size() == used.size();
    }
    groupMemo_.clear();
    groupMemoIndex_.clear();
    std::vector<const PropertyValue*> tuple(memoColumns.size());
    // Per aggregate, the column of a plain v.key argument (width for count
    // of rows); when every one has a column, a row of a known group (or of
    // the one group) is folded straight from its values.
    std::vector<size_t> argumentColumns(aggregateItems_.size(), width);
    bool direct = memo || groupByItems_.empty();
    for (size_t i = 0; direct && i < aggregateItems_.size(); ++i) {
        const expressions::Expression* e = aggregateItems_[i].expression.get();
        if (e == nullptr) continue;
        // count(v) of the scanned node, which valueScanOf let through: a row count.
        if (argumentSources_[i].bareVariable != nullptr &&
            *argumentSources_[i].bareVariable == scan.getConfig().variable)
            continue;
        direct = false;
        if (e->getExpressionType() != expressions::ExpressionType::PROPERTY_ACCESS) break;
        const auto* access = static_cast<const expressions::VariableReferenceExpression*>(e);
        if (access->getVariableName() != scan.getConfig().variable) break;
        for (size_t k = 0; k < width; ++k) {
            if (keys[k] == access->getPropertyName()) {
                argumentColumns[i] = k;
                direct = true;
            }
        }
    }

    PropertyMap properties;
    size_t rows = 0;
    while (scan.nextValues(scanValues_, rows)) {
        if (queryContext != nullptr) queryContext->checkGuard(guardWork(rows));
        for (size_t r = 0; r < rows; ++r) {
            PropertyValue* row = scanValues_.data() + r * width;
            if (!scanFilters_.empty()) {
                // The filters see the row's values as the node's map.
                properties = scanNode_->takeProperties();
                for (size_t k = 0; k < width; ++k) {
                    if (row[k].isNull()) {
                        properties.erase(keys[k]);
                    } else {
                        properties.insert_or_assign(keys[k], row[k]);
                    }
                }
                scanNode_->setProperties(std::move(properties));
                bool kept = true;
                for (const FilterOperator* filter : scanFilters_) {
                    if (!filter->evaluateRecord(scanRow_)) {
                        kept = false;
                        break;
                    }
                }
                if (!kept) continue;
            }
            size_t group = FingerprintIndex::npos;
            uint64_t hash = 0;
            bool remember = memo;
            if (memo) {
                for (size_t c = 0; c < memoColumns.size(); ++c) {
                    tuple[c] = &row[memoColumns[c]];
                    remember = remember && memoizable(*tuple[c]);
                }
                if (remember) {
                    hash = fingerprintHash(tuple.data(), tuple.size());
                    const auto same = [&](size_t position) {
                        const std::vector<PropertyValue>& values = groupMemo_[position].values;
                        for (size_t c = 0; c < values.size(); ++c)
                            if (!sameExactly(values[c], *tuple[c])) return false;
                        return true;
                    };
                    const size_t position = groupMemoIndex_.find(hash, same);
                    if (position != FingerprintIndex::npos) {
                        group = groupMemo_[position].group;
                        // Known, but its group is not held: nothing to add.
                        remember = false;
                    }
                }
            }
            const bool added = remember && groupMemo_.size() < kMemoLimit;
            if (added) {
                MemoEntry& entry = groupMemo_.emplace_back();
                entry.values.reserve(tuple.size());
                for (const PropertyValue* value : tuple) entry.values.push_back(*value);
                entry.group = FingerprintIndex::npos;
                groupMemoIndex_.insert(hash, groupMemo_.size() - 1);
            }
            if (direct && (groupByItems_.empty() || group != FingerprintIndex::npos)) {
                const Slots slots =
                    groupByItems_.empty() ? Slots{accumulators_.data(), counts_.data()} : slotsOf(group);
                for (size_t i = 0; i < aggregateItems_.size(); ++i) {
                    if (argumentColumns[i] != width) {
                        fold(slots, i, row[argumentColumns[i]]);
                    } else if (aggregateItems_[i].function == 0) {
                        fold(slots, i, one_);
                    }
                }
                continue;
            }
            // The map keeps its entries' storage from row to row; a missing
            // value reads as null either way, so it is left out as the
            // node's own map would leave it.
            properties = scanNode_->takeProperties();
            for (size_t k = 0; k < width; ++k) {
                PropertyValue& value = row[k];
                if (value.isNull()) {
                    properties.erase(keys[k]);
                } else {
                    properties.insert_or_assign(keys[k], std::move(value));
                }
            }
            scanNode_->setProperties(std::move(properties));
            if (group != FingerprintIndex::npos) {
                updateAccumulators(scanRow_, slotsOf(group));
                continue;
            }
            if (accumulate(scanRow_) && added) groupMemo_.back().group = lastGroup_;
        }
    }
}

std::vector<Record> AggregateOperator::takeGroupRecords() {
    std::vector<Record> output;
    try {
        // A batch goes on into the next partition's groups.
        while (output.size() < kBatchSize) {
            if (emitted_ < groups_.size()) {
                const size_t last = std::min(groups_.size(), emitted_ + (kBatchSize - output.size()));
                output.reserve(output.size() + (last - emitted_));
                buildGroupRecords(output, last);
                if (emitted_ == groups_.size()) releaseGroups();
                continue;
            }
            releaseGroups();
            if (!loadNextPartition()) break;
        }
    } catch (...) {
        // Part of the groups is freed already: none is left to read twice.
        releaseGroups();
        dropSpill();
        finished_ = true;
        throw;
    }
    return output;
}

void AggregateOperator::buildGroupRecords(std::vector<Record>& output, size_t last) {
    const size_t g = groupByItems_.size();
    const size_t count = groups_.size();
    std::vector<PropertyValue> keys(g);
    for (; emitted_ < last; ++emitted_) {
        const size_t group = emitted_;
        Record r;
        groups_.takeKeys(group, keys.data());
        Record::SharedNode* nodes = groups_.nodes(group);
        Record::SharedEdge* edges = groups_.edges(group);
        for (size_t j = 0; j < g; ++j) {
            const std::string& alias = groupByItems_[j].alias;
            if (nodes != nullptr && nodes[j]) {
                r.setNode(alias, std::move(nodes[j]));
            } else if (edges != nullptr && edges[j]) {
                r.setEdge(alias, std::move(edges[j]));
            } else {
                expressions::bindValue(r, alias, std::move(keys[j]), dataManager_);
            }
        }
        const Slots slots = slotsOf(group);
        for (size_t i = 0; i < aggregateItems_.size(); ++i)
            expressions::bindValue(r, aggregateItems_[i].alias, resultOf(slots, i), dataManager_);
        output.push_back(std::move(r));
        // A chunk read out is freed at once: the groups shrink as the output goes.
        if (((group + 1) & (AggregateGroups::kChunkGroups - 1)) == 0 || group + 1 == count)
            groups_.releaseChunkOf(group);
    }
}

RecordBatch AggregateOperator::next() {
    if (finished_) return std::nullopt;
    const size_t g = groupByItems_.size();
    if (drained_) {
        std::vector<Record> output = takeGroupRecords();
        if (output.empty()) {
            finished_ = true;
            return std::nullopt;
        }
        return output;
    }
    if (NodeScanOperator* scan = valueScanOf()) {
        accumulateScanValues(*scan);
    } else if (WeightedRowsOperator* weighted = weightedChild()) {
        // A row of weight w stands for w rows alike in everything the items
        // read: a count of rows adds w at once, any other item sees w rows.
        std::vector<int64_t>& weights = weights_;
        std::vector<size_t>& others = weightedOthers_;
        others.clear();
        for (size_t i = 0; i < aggregateItems_.size(); ++i) {
            const AggregateItem& item = aggregateItems_[i];
            if (item.function != 0 || item.expression != nullptr || item.distinct) others.push_back(i);
        }
        for (;;) {
            RecordBatch batch = weighted->nextWeighted(weights);
            if (!batch) break;

            if (queryContext != nullptr) queryContext->checkGuard(guardWork(batch->size()));
            for (size_t i = 0; i < batch->size(); ++i) {
                const Record& record = (*batch)[i];
                const std::optional<Slots> held = accumulatorsOf(record);
                if (!held) {
                    spillRow(record, weights[i]);
                    continue;
                }
                const Slots& slots = *held;
                // The rest are counts of rows, held as integers.
                for (size_t a = 0; a < aggregateItems_.size(); ++a) {
                    if (std::find(others.begin(), others.end(), a) != others.end()) continue;
                    slots.counts[countSlot_[a]] += weights[i];
                }
                if (others.empty()) continue;
                for (int64_t k = 0; k < weights[i]; ++k) {
                    if (queryContext != nullptr && (k & 0xfff) == 0xfff) queryContext->checkGuard(0x1000);
                    for (const size_t a : others) {
                        const AggregateItem& item = aggregateItems_[a];
                        if (item.expression == nullptr) {
                            if (item.function == 0) fold(slots, a, one_);
                            continue;
                        }
                        fold(slots, a, *read(argumentSources_[a], record, argumentScratch_));
                    }
                }
            }
            // Folded: the input may build its next batch in this one.
            weighted->recycle(std::move(*batch));
        }
    } else {
        for (;;) {
            RecordBatch batch = child_->next();
            if (!batch) break;
            if (queryContext != nullptr) queryContext->checkGuard(guardWork(batch->size()));
            for (const Record& record : *batch) accumulate(record);
        }
    }

    drained_ = true;
    if (g == 0) {
        finished_ = true;
        std::vector<Record> output = std::move(spareOutput_);
        spareOutput_.clear();
        output.resize(1);
        for (size_t i = 0; i < aggregateItems_.size(); ++i)
            expressions::bindValue(output[0], aggregateItems_[i].alias,
                                   resultOf({accumulators_.data(), counts_.data()}, i), dataManager_);
        return output;
    }
    // No more lookups: the indexes go before the records are built.
    groupIndex_ = {};
    groupMemo_.clear();
    groupMemo_.shrink_to_fit();
    groupMemoIndex_ = {};
    finishSpilling();
    return takeGroupRecords();
}

}  // namespace graph::query::execution::operators
