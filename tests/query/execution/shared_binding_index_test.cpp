#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/execution/operators/shared_binding_index.hpp"

namespace graph::query::execution::test {
namespace {

using operators::SharedBindingIndex;

struct Binding {
    std::string name;
    char kind;  // 'n' node, 'e' edge, 'v' value, '0' null
    int64_t id;
};

Record row(const std::vector<Binding>& bindings) {
    Record record;
    for (const Binding& b : bindings) {
        if (b.kind == 'n') record.setNode(b.name, Node(b.id, 0));
        if (b.kind == 'e') record.setEdge(b.name, Edge(b.id, 1, 2, 0));
        if (b.kind == 'v') record.setValue(b.name, PropertyValue(b.id));
        if (b.kind == '0') record.setValue(b.name, PropertyValue());
    }
    return record;
}

// The definition, row by row.
std::vector<size_t> agreeing(const std::vector<Record>& rows, const Record& probe) {
    std::vector<size_t> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        bool agrees = true;
        for (const auto& [name, node] : probe.getNodes()) {
            const Node* theirs = rows[i].findNode(name);
            agrees = agrees && (theirs == nullptr || theirs->getId() == node->getId());
        }
        for (const auto& [name, edge] : probe.getEdges()) {
            const Edge* theirs = rows[i].findEdge(name);
            agrees = agrees && (theirs == nullptr || theirs->getId() == edge->getId());
        }
        // A name the probe holds null matches no node or edge.
        for (const auto& [name, value] : probe.getValues()) {
            if (!value.isNull()) continue;
            agrees = agrees && rows[i].findNode(name) == nullptr && rows[i].findEdge(name) == nullptr;
        }
        if (agrees) out.push_back(i);
    }
    return out;
}

// Every row binds a and r, some bind b; ids repeat across rows, a name
// bound as a value never joins, and one the probe binds to null agrees with
// no row that binds it.
TEST(SharedBindingIndex, ProbesOfAnyShapeFindExactlyTheAgreeingRowsAscending) {
    std::vector<Record> rows;
    for (int64_t i = 0; i < 40; ++i) {
        std::vector<Binding> bindings = {{"a", 'n', i % 7}, {"r", 'e', i % 5}, {"x", 'v', i}};
        if (i % 3 == 0) bindings.push_back({"b", 'n', i % 4});
        rows.push_back(row(bindings));
    }
    SharedBindingIndex index;
    index.build(rows);
    const std::vector<std::vector<Binding>> probes = {
        {},
        {{"a", 'n', 3}},
        {{"a", 'n', 3}, {"r", 'e', 3}},
        {{"r", 'e', 4}},
        {{"a", 'n', 3}},  // the first shape again after others
        {{"b", 'n', 0}},
        {{"a", 'n', 0}, {"b", 'n', 0}},
        {{"a", 'n', 0}, {"r", 'e', 0}, {"b", 'n', 2}},
        {{"a", 'n', 99}},
        {{"a", 'v', 3}, {"x", 'n', 3}},
        {{"r", 'n', 2}, {"a", 'e', 1}},
        {{"a", 'n', 6}, {"z", 'n', 1}},
        {{"a", '0', 0}},
        {{"r", '0', 0}, {"a", 'n', 3}},
        {{"b", '0', 0}},
        {{"b", '0', 0}, {"a", 'n', 1}},
        {{"x", '0', 0}, {"a", 'n', 2}},
    };
    for (size_t p = 0; p < probes.size(); ++p) {
        SCOPED_TRACE(p);
        const Record probe = row(probes[p]);
        const SharedBindingIndex::Rows found = index.matching(probe);
        EXPECT_EQ(std::vector<size_t>(found.begin(), found.end()), agreeing(rows, probe));
    }
}

TEST(SharedBindingIndex, EmptyAndUnbuiltIndexesFindNothingOrEverything) {
    SharedBindingIndex index;
    EXPECT_TRUE(index.matching(row({{"a", 'n', 1}})).empty());
    const std::vector<Record> none;
    index.build(none);
    EXPECT_TRUE(index.matching(row({{"a", 'n', 1}})).empty());
    const std::vector<Record> bare(3);
    index.build(bare);
    EXPECT_EQ(index.matching(row({{"a", 'n', 1}})).size(), 3u);
}

}  // namespace
}  // namespace graph::query::execution::test
