#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace graph::query::planner {

// Variable scopes of the nested bodies of one statement (CALL subqueries,
// FOREACH). Starts with the root frame, which is never popped.
class ScopeStack {
public:
    struct Frame {
        std::unordered_set<std::string> names;
        bool isSubquery = false;
    };

    ScopeStack();

    void pushFrame(bool isSubquery);
    // Throws std::logic_error when only the root frame is left.
    void popFrame();
    void declare(const std::string& name);

    size_t depth() const { return frames_.size(); }
    const Frame& innermost() const { return frames_.back(); }

private:
    std::vector<Frame> frames_;
};

}  // namespace graph::query::planner
