/*
 * Holds the rows of a finished statement and lets the caller step through them and read cells by
 * name or index. finish() prepares a filled ResultImpl: it fixes the column names, notes whether a
 * single column holds entities, and copies the names of label and type tokens so that reading
 * needs no storage. Result is the movable owner; when it lets go of its ResultImpl, recycle() may
 * park it as the thread's one spare, which reuse() hands to the next statement. A Result starts
 * before its first row, so next() must come before the first get().
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/api_impl.hpp"
#include "storage/graph/data_manager.hpp"

namespace qav {

namespace {

// The tokens of nodes and relationships inside lists and maps.
void collectTokens(const graph::PropertyValue& value, std::unordered_set<int64_t>& tokens) {
    // Ends the walk early: lists and maps without entities are not searched element by element.
    if (!value.containsEntity()) return;
    if (value.isEntity()) {
        const auto& reference = value.get<graph::EntityReference>();
        if (reference.isNode()) {
            for (int64_t token : reference.node()->getLabelIds()) tokens.insert(token);
        } else {
            tokens.insert(reference.edge()->getTypeId());
        }
    } else if (value.holds<graph::PropertyValue::List>()) {
        for (const auto& element : value.get<graph::PropertyValue::List>()) collectTokens(element, tokens);
    } else if (value.holds<graph::PropertyValue::Map>()) {
        for (const auto& [key, element] : value.get<graph::PropertyValue::Map>()) collectTokens(element, tokens);
    }
}

// Whether any cell holds a node or relationship, at any depth.
bool carriesEntities(const graph::query::QueryResult& result) {
    for (const auto& row : result.rows) {
        for (const auto& [column, cell] : row) {
            // A cell that is no plain value is itself a node or a relationship; a plain one may
            // still hold some inside a list or map.
            if (!cell.isValue() || cell.asValue().containsEntity()) return true;
        }
    }
    return false;
}

// Names of every label and type token the rows carry, as they are now.
TokenResolver snapshotNames(const graph::query::QueryResult& result, const graph::storage::DataManager* dataManager) {
    if (dataManager == nullptr) return {};
    std::unordered_set<int64_t> tokens;
    for (const auto& row : result.rows) {
        for (const auto& [column, cell] : row) {
            if (cell.isNode()) {
                for (int64_t token : cell.asNode().getLabelIds()) tokens.insert(token);
            } else if (cell.isEdge()) {
                tokens.insert(cell.asEdge().getTypeId());
            } else {
                collectTokens(cell.asValue(), tokens);
            }
        }
    }
    // Token 0 marks a node without labels, as createNode stores it, so there is no name to look
    // up.
    tokens.erase(0);
    if (tokens.empty()) return {};
    // Shared, because the resolver may be copied: the copies use one table, which lives as long as
    // the last of them.
    auto names = std::make_shared<std::unordered_map<int64_t, std::string>>();
    for (int64_t token : tokens) {
        names->emplace(token, dataManager->resolveTokenName(token));
    }
    return TokenResolver([names](int64_t token) {
        // A token outside the snapshot reads as an empty name.
        const auto it = names->find(token);
        return it == names->end() ? std::string() : it->second;
    });
}

const graph::query::ResultValue* findCell(const graph::query::QueryResult::Row& row, const std::string& name) {
    const auto it = row.find(name);
    return it == row.end() ? nullptr : &it->second;
}

bool endsWithDotted(const std::string& longer, const std::string& shorter) {
    // The strict size test keeps the index from wrapping below zero. For "n.name" and "name" the
    // index is 6 - 4 - 1 = 1, a dot, and the tail matches; for "surname" it is 2, an 'r', so there
    // is no match.
    return longer.size() > shorter.size() && longer[longer.size() - shorter.size() - 1] == '.' &&
           longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

}  // namespace

ResultImpl::ResultImpl(graph::query::QueryResult result, const graph::storage::DataManager* dataManager,
                       double durationMs)
    : queryResult(std::move(result)) {
    finish(dataManager, durationMs);
}

void ResultImpl::finish(const graph::storage::DataManager* dataManager, double durationMs) {
    // Overwrites whatever the field held after the engine's run with the duration measured by the
    // caller.
    queryResult.executionTimeMs = durationMs;
    // Rows without entities, the usual case, need no table.
    if (dataManager != nullptr && carriesEntities(queryResult)) names = snapshotNames(queryResult, dataManager);
    if (!queryResult.columns.empty()) {
        // The list left behind is the (empty) one of the run before: its
        // storage serves the next fill.
        columnNames.swap(queryResult.columns);
    } else if (!queryResult.rows.empty()) {
        // Without a column list the names come from the first row alone. They are sorted so that
        // their order does not hang on the row container.
        for (const auto& [key, cell] : queryResult.rows.front()) columnNames.push_back(key);
        std::sort(columnNames.begin(), columnNames.end());
    }
    // Judged by the first row only, so get() must cope with later rows whose cell is missing or is
    // no entity.
    if (columnNames.size() == 1 && !queryResult.rows.empty()) {
        // The engine's one-column rows hold just that cell.
        const graph::query::QueryResult::Row& first = queryResult.rows.front();
        const auto* cell = first.size() == 1 && first.begin()->first == columnNames.front()
                               ? &first.begin()->second
                               : findCell(first, columnNames.front());
        if (cell != nullptr && cell->isNode()) entityMode = 1;
        if (cell != nullptr && cell->isEdge()) entityMode = 2;
    }
}

namespace {

// This thread's spare result: plain fields, which live as long as the
// thread, so a result destroyed after the thread's own clean-up (one held by
// a static object) finds the slot closed and is freed instead.
struct SpareSlot {
    // Owned by the slot while set: reuse() takes it out and SpareCleanup deletes it.
    ResultImpl* impl = nullptr;
    // Whether this thread has already constructed its SpareCleanup; recycle() does so when it
    // first parks a spare.
    bool cleanupSet = false;
    bool closed = false;
};
thread_local SpareSlot spareSlot;

struct SpareCleanup {
    ~SpareCleanup() {
        SpareSlot& slot = spareSlot;
        delete slot.impl;
        slot.impl = nullptr;
        // From here on recycle() parks nothing in this thread, since nobody would be left to free
        // it.
        slot.closed = true;
    }
};
thread_local SpareCleanup spareCleanup;

// A result of more rows than this gives its list back to the heap: a spare
// keeps little.
constexpr size_t kSpareRowCapacity = 64;

}  // namespace

std::unique_ptr<ResultImpl> ResultImpl::reuse() {
    SpareSlot& slot = spareSlot;
    if (ResultImpl* spare = slot.impl) {
        // The slot is emptied as the pointer is handed over, so the object never has two owners.
        slot.impl = nullptr;
        return std::unique_ptr<ResultImpl>(spare);
    }
    return std::make_unique<ResultImpl>();
}

void ResultImpl::recycle(std::unique_ptr<ResultImpl> spent) noexcept {
    SpareSlot& slot = spareSlot;
    // On this return the parameter still owns the object and frees it. With a spare already
    // parked, a second result is not kept.
    if (!spent || slot.impl != nullptr || slot.closed) return;
    graph::query::QueryResult& result = spent->queryResult;
    if (result.rows.capacity() > kSpareRowCapacity) result.rows = {};
    else result.rows.clear();
    // The column names go back where the engine writes them: the next run
    // of the same statement finds them there and copies nothing.
    result.columns.swap(spent->columnNames);
    // After the swap this holds the list that finish() had left behind. It must be empty, since
    // finish() may append names to it.
    spent->columnNames.clear();
    result.executionTimeMs = 0.0;
    if (spent->names) spent->names = TokenResolver();
    // All reading state goes back to that of a fresh object; a leftover error would make the next
    // statement's success read as a failure.
    spent->rowIndex = 0;
    spent->started = false;
    spent->entityMode = 0;
    spent->error.clear();
    if (!slot.cleanupSet) {
        (void)&spareCleanup;  // constructs the thread's clean-up, which frees the spare at its end
        slot.cleanupSet = true;
    }
    // The last step: ownership passes to the slot only once the object is fully reset.
    slot.impl = spent.release();
}

std::unique_ptr<ResultImpl> ResultImpl::failure(std::string error) {
    // Has no rows, no columns and a duration of 0; the non-empty error text is what makes
    // isSuccess() false.
    auto impl = std::make_unique<ResultImpl>(graph::query::QueryResult{}, nullptr, 0.0);
    impl->error = std::move(error);
    return impl;
}

std::unique_ptr<ResultImpl> makeAnswer(const std::string& text, double durationMs) {
    graph::query::QueryResult result;
    // No column list is set, so finish() takes the one column name, "result", from this row's key.
    result.rows.push_back({{"result", graph::query::ResultValue(graph::PropertyValue(text))}});
    return std::make_unique<ResultImpl>(std::move(result), nullptr, durationMs);
}

Result::Result() = default;
Result::Result(std::unique_ptr<ResultImpl> impl) : impl_(std::move(impl)) {}
Result::Result(Result&& other) noexcept = default;
Result& Result::operator=(Result&& other) noexcept {
    // On self-assignment recycle() would take the very object that is about to be kept.
    if (this != &other) {
        ResultImpl::recycle(std::move(impl_));
        impl_ = std::move(other.impl_);
    }
    return *this;
}
// After a move impl_ is null, and recycle() returns at once.
Result::~Result() { ResultImpl::recycle(std::move(impl_)); }

bool Result::hasNext() const {
    if (!impl_) return false;
    // Before the first next(), rowIndex does not count yet. With two rows the answer is true here,
    // true on row 0 (1 < 2) and false on row 1 (2 < 2).
    if (!impl_->started) return !impl_->queryResult.rows.empty();
    return impl_->rowIndex + 1 < impl_->queryResult.rows.size();
}

void Result::next() const {
    if (!impl_) return;
    if (!impl_->started) {
        // The first call lands on row 0 instead of stepping past it. The end is not checked here;
        // that is what hasNext() is for.
        impl_->started = true;
        impl_->rowIndex = 0;
    } else {
        ++impl_->rowIndex;
    }
}

int Result::getColumnCount() const { return impl_ ? static_cast<int>(impl_->columnNames.size()) : 0; }

std::string Result::getColumnName(int index) const {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (!impl_ || index < 0 || static_cast<size_t>(index) >= impl_->columnNames.size()) return {};
    return impl_->columnNames[index];
}

double Result::getDuration() const { return impl_ ? impl_->queryResult.executionTimeMs : 0.0; }

bool Result::isSuccess() const { return impl_ && impl_->error.empty(); }

std::string Result::getError() const { return impl_ ? impl_->error : "Result not initialized"; }

Value Result::get(const std::string& column) const {
    if (!impl_ || !impl_->hasRow()) return std::monostate{};
    const auto& row = impl_->queryResult.rows[impl_->rowIndex];

    // With one entity column n, get("n") and get("") give the whole entity, while get("name")
    // reads its property "name".
    if (impl_->entityMode != 0) {
        const std::string& only = impl_->columnNames.front();
        // A row without the column reads as null, like a missing cell does.
        const auto* cell = findCell(row, only);
        if (cell == nullptr) return std::monostate{};
        if (column.empty() || column == only) return toPublicValue(*cell, impl_->names);
        const graph::PropertyMap* properties = nullptr;
        if (cell->isNode()) properties = &cell->asNode().getProperties();
        if (cell->isEdge()) properties = &cell->asEdge().getProperties();
        // Neither node nor relationship, as a null in a later row can be: there are no properties
        // to look in.
        if (properties == nullptr) return std::monostate{};
        const auto it = properties->find(column);
        return it == properties->end() ? Value{} : toPublicValue(it->second);
    }

    if (const auto* cell = findCell(row, column)) return toPublicValue(*cell, impl_->names);
    // The fallback when no cell has the exact name: "name" finds the key "n.name", and "n.name"
    // finds the key "name". It needs one side without a dot, so "a.name" never finds "b.name". The
    // first match in the row's order wins.
    const bool nameDotted = column.find('.') != std::string::npos;
    for (const auto& [key, cell] : row) {
        const bool keyDotted = key.find('.') != std::string::npos;
        if (!nameDotted && endsWithDotted(key, column)) return toPublicValue(cell, impl_->names);
        if (!keyDotted && endsWithDotted(column, key)) return toPublicValue(cell, impl_->names);
    }
    return std::monostate{};
}

Value Result::get(int index) const {
    if (!impl_ || !impl_->started || index < 0 || static_cast<size_t>(index) >= impl_->columnNames.size()) {
        return std::monostate{};
    }
    // Goes through the name, so in entity mode an index gives the whole entity.
    return get(impl_->columnNames[index]);
}

namespace detail {

Value getTypedResultValue(const Result& result, int index) {
    const ResultImpl* impl = result.impl_.get();
    if (impl == nullptr || !impl->hasRow() || index < 0 || static_cast<size_t>(index) >= impl->columnNames.size()) {
        return std::monostate{};
    }
    // Looks up the exact column only, without the entity and dotted-name rules of get(), and
    // converts with toDriverAbiValue.
    const auto* cell = findCell(impl->queryResult.rows[impl->rowIndex], impl->columnNames[index]);
    return cell == nullptr ? Value{} : toDriverAbiValue(*cell, impl->names);
}

}  // namespace detail

}  // namespace qav
