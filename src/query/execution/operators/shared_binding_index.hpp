#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/execution/record.hpp"

namespace graph::query::execution::operators {

// Finds the rows of a buffered list that agree with a probe row: a row
// agrees when every name that both bind as a node holds the same node id,
// and every name that both bind as an edge the same edge id (values are not
// compared), and it binds no node or edge under a name the probe binds to
// null: null matches nothing. A row sharing no node or edge name with the
// probe agrees.
//
// Names bound in every buffered row are hashed: the rows are grouped by
// their ids under the names the probe binds, once per distinct set of such
// names. Names bound in some rows only are compared row by row.
class SharedBindingIndex {
public:
    // Ascending positions in the built rows.
    struct Rows {
        const size_t* first = nullptr;
        size_t count = 0;
        const size_t* begin() const { return first; }
        const size_t* end() const { return first + count; }
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        size_t operator[](size_t i) const { return first[i]; }
    };

    // Indexes rows, which must stay unchanged and alive until the next
    // reset or build.
    void build(const std::vector<Record>& rows);
    void reset();

    // The rows that agree with probe; valid until the next call of
    // matching, build or reset.
    Rows matching(const Record& probe);

private:
    using Range = std::pair<size_t, size_t>;  // [begin, end) in Grouping::rows
    struct Grouping {
        std::vector<std::string> nodeNames;  // the probe's shared names, sorted
        std::vector<std::string> edgeNames;
        // One shared name: its id; several: their ids as bytes.
        std::unordered_map<int64_t, Range> byId;
        std::unordered_map<std::string, Range> byKey;
        std::vector<size_t> rows;  // grouped by key, ascending within a group
    };

    static bool agreesOn(const Record& probe, const Record& row, const std::vector<std::string>& nodeNames,
                         const std::vector<std::string>& edgeNames);
    void group(Grouping& grouping) const;

    const std::vector<Record>* rows_ = nullptr;
    std::vector<std::string> everyNodeNames_;  // bound as a node in every row, sorted
    std::vector<std::string> everyEdgeNames_;
    std::vector<std::string> someNodeNames_;   // bound as a node in some rows only
    std::vector<std::string> someEdgeNames_;
    std::vector<size_t> allRows_;
    // Keyed by which of the every-row names the probe binds: one character
    // per name, nodes then edges.
    std::unordered_map<std::string, Grouping> groupings_;
    std::string signature_;
    std::string lastSignature_;          // of the probe before
    Grouping* lastGrouping_ = nullptr;  // its grouping; elements of groupings_ stay put
    std::vector<size_t> scratch_;
};

}  // namespace graph::query::execution::operators
