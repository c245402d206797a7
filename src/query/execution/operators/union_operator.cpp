/*
 * Streams two inputs one after the other and, in distinct mode, drops repeated rows. A state
 * number moves from Ready through LeftPhase and RightPhase to Closed, and next picks its source by
 * it. In distinct mode both phases put their rows through firstOfItsKey and share one set of seen
 * keys, so a right row also loses to an equal left row. The constructor demands equal column
 * names, since one list of names builds the keys for both sides. open must come before next.
 */
#include "query/execution/operators/union_operator.hpp"

#include <stdexcept>
#include <utility>

namespace graph::query::execution::operators {

namespace {

constexpr size_t kRightBatchSize = 100;

std::string spaced(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

}  // namespace

UnionOperator::UnionOperator(std::unique_ptr<PhysicalOperator> left, std::unique_ptr<PhysicalOperator> right,
                             bool all)
    : left(std::move(left)), right(std::move(right)), all(all) {
    // The parameters hide the members and have been moved from, so the checks go through this.
    if (!this->left) throw std::runtime_error("UnionOperator: left operator cannot be null");
    if (!this->right) throw std::runtime_error("UnionOperator: right operator cannot be null");
    std::vector<std::string> leftNames = this->left->getOutputVariables();
    const std::vector<std::string> rightNames = this->right->getOutputVariables();
    if (leftNames != rightNames) {
        throw std::runtime_error("UnionOperator: left and right queries must have the same output columns.\nLeft: [" +
                                 spaced(leftNames) + "], Right: [" + spaced(rightNames) + "]");
    }
    columns = std::move(leftNames);
}

UnionOperator::~UnionOperator() {
    rightBuffer.clear();
    seenKeys.clear();
    columns.clear();
    right.reset();
    left.reset();
}

std::string UnionOperator::serializeRecord(const Record& record) const {
    std::string key;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) key += "|";
        const std::string& name = columns[i];
        // Entity parts start with bytes no text form of a value starts with
        // in practice, so an entity never equals a value.
        if (const Node* node = record.findNode(name)) {
            key += std::string("\x01N", 2) + std::to_string(node->getId());
        } else if (const Edge* edge = record.findEdge(name)) {
            key += std::string("\x01E", 2) + std::to_string(edge->getId());
        } else if (const PropertyValue* value = record.findValue(name)) {
            key += value->toString();
        } else {
            key += "NULL";
        }
    }
    return key;
}

// Each column fills two slots, a kind and a value: a column bound to node 7 gives (1, 7) and one
// holding the integer 7 gives (0, 7), so the two stay apart although the numbers match. With no
// columns the key is empty and only the first row passes.
bool UnionOperator::firstOfItsKey(const Record& record) {
    // Scratch space reused from row to row; the set copies the values only when the key is new.
    keyValues.resize(columns.size() * 2);
    keyColumns.resize(keyValues.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string& name = columns[i];
        PropertyValue& kind = keyValues[2 * i];
        PropertyValue& value = keyValues[2 * i + 1];
        if (const Node* node = record.findNode(name)) {
            kind = PropertyValue(int64_t{1});
            value = PropertyValue(node->getId());
        } else if (const Edge* edge = record.findEdge(name)) {
            kind = PropertyValue(int64_t{2});
            value = PropertyValue(edge->getId());
        } else {
            kind = PropertyValue(int64_t{0});
            const PropertyValue* bound = record.findValue(name);
            // An unbound column keys as a default value, so two rows that both lack it can be
            // equal.
            value = bound != nullptr ? *bound : PropertyValue();
        }
    }
    for (size_t i = 0; i < keyValues.size(); ++i) keyColumns[i] = &keyValues[i];
    return seenKeys.insert(keyColumns.data(), keyColumns.size());
}

void UnionOperator::open() {
    // Closed is reached by close and also by running out of rows. Either way the old keys must go,
    // or a second run would drop the rows the first one gave out.
    if (state == Closed) {
        state = Ready;
        seenKeys.clear();
        rightBuffer.clear();
        rightPos = 0;
    }
    if (state != Ready) throw std::runtime_error("UnionOperator::open() called in invalid state");
    left->open();
    right->open();
    if (!all) {
        // An empty batch does not end the drain, only a missing one does. The whole right input is
        // thus read before the first left row is asked for.
        while (RecordBatch batch = right->next()) {
            for (Record& record : *batch) rightBuffer.push_back(std::move(record));
        }
    }
    state = LeftPhase;
}

RecordBatch UnionOperator::nextRight() {
    if (all) {
        RecordBatch batch = right->next();
        if (!batch) state = Closed;
        return batch;
    }
    std::vector<Record> output;
    // 250 new rows in the buffer go out as 100, 100 and 50, and the call after that closes.
    // rightPos moves past repeats too, so a buffered row is tested once.
    while (rightPos < rightBuffer.size()) {
        const Record& record = rightBuffer[rightPos++];
        if (firstOfItsKey(record)) output.push_back(record);
        if (output.size() == kRightBatchSize) return output;
    }
    if (!output.empty()) return output;
    state = Closed;
    return std::nullopt;
}

RecordBatch UnionOperator::next() {
    switch (state) {
        case Ready:
            throw std::runtime_error("UnionOperator::next() called before open()");
        case LeftPhase: {
            RecordBatch batch = left->next();
            if (batch) {
                if (all || batch->empty()) return batch;
                std::vector<Record> kept;
                kept.reserve(batch->size());
                for (Record& record : *batch) {
                    if (firstOfItsKey(record)) kept.push_back(std::move(record));
                }
                // Empty when all rows of the batch were repeats; the caller must go on, since only
                // nullopt means the end.
                return kept;
            }
            state = RightPhase;
            rightPos = 0;
            return nextRight();
        }
        case RightPhase:
            return nextRight();
        case Closed:
            return std::nullopt;
        default:
            throw std::runtime_error("UnionOperator: invalid state");
    }
}

void UnionOperator::close() {
    if (left) left->close();
    if (right) right->close();
    // From here next returns nullopt until open starts a new run.
    state = Closed;
    seenKeys = {};
    rightBuffer = {};
    rightPos = 0;
}

std::vector<std::string> UnionOperator::getOutputVariables() const {
    if (!left) return {};
    return left->getOutputVariables();
}

std::string UnionOperator::toString() const { return all ? "UnionOperator(ALL)" : "UnionOperator(UNIQUE)"; }

std::vector<PhysicalOperator*> UnionOperator::getChildren() const {
    std::vector<PhysicalOperator*> children;
    if (left) children.push_back(left.get());
    if (right) children.push_back(right.get());
    return children;
}

}  // namespace graph::query::execution::operators
