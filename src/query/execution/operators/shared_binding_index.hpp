#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/execution/record.hpp"

namespace graph::query::execution::operators {

// Finds the rows of a buffered list that agree with a probe row: a row
// agrees when every name that both bind as a node holds the same node id,
// and every name that both bind as an edge the same edge id (values are not
// compared). A row sharing no node or edge name with the probe agrees.
//
// Names bound in every buffered row are hashed: the rows are grouped by
// their ids under the names the probe binds, once per distinct set of such
// names. Names bound in some rows only are compared row by row.
class SharedBindingIndex {
public:
    // Indexes rows, which must stay unchanged and alive until the next
    // reset or build.
    void build(const std::vector<Record>& rows);
    void reset();

    // Ascending positions in the built rows of those that agree with probe;
    // valid until the next call of matching, build or reset.
    const std::vector<size_t>& matching(const Record& probe);

private:
    struct Grouping {
        std::vector<std::string> nodeNames;  // the probe's shared names, sorted
        std::vector<std::string> edgeNames;
        std::unordered_map<std::string, std::vector<size_t>> groups;  // ids as bytes -> rows
    };

    static bool agreesOn(const Record& probe, const Record& row, const std::vector<std::string>& nodeNames,
                         const std::vector<std::string>& edgeNames);

    const std::vector<Record>* rows_ = nullptr;
    std::vector<std::string> everyNodeNames_;  // bound as a node in every row, sorted
    std::vector<std::string> everyEdgeNames_;
    std::vector<std::string> someNodeNames_;   // bound as a node in some rows only
    std::vector<std::string> someEdgeNames_;
    std::vector<size_t> allRows_;
    // Keyed by the probe's shared names, "n:" or "e:" before each, joined by NUL.
    std::unordered_map<std::string, Grouping> groupings_;
    std::vector<size_t> scratch_;
};

}  // namespace graph::query::execution::operators
