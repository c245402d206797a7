/*
 * Tracks declared names in a stack of frames, where new names go into the innermost one.
 */
#include "query/planner/scope_stack.hpp"

#include <stdexcept>

namespace graph::query::planner {

// The root frame keeps back() valid in declare and innermost.
ScopeStack::ScopeStack() { frames_.push_back(Frame{}); }

void ScopeStack::pushFrame(bool isSubquery) { frames_.push_back(Frame{{}, isSubquery}); }

void ScopeStack::popFrame() {
    if (frames_.size() <= 1) throw std::logic_error("ScopeStack::popFrame: cannot pop the root frame");
    frames_.pop_back();
}

void ScopeStack::declare(const std::string& name) { frames_.back().names.insert(name); }

}  // namespace graph::query::planner
