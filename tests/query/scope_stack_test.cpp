/*
 * Checks that name scopes nest, that declaring a name twice in a frame keeps one entry, and that
 * the outermost frame cannot be removed.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "query/planner/scope_stack.hpp"

namespace graph::query::planner {
namespace {

TEST(ScopeStack, FramesNestAndTheRootFrameStays) {
    ScopeStack scopes;
    scopes.declare("a");
    scopes.pushFrame(true);
    scopes.declare("b");
    scopes.declare("b");
    EXPECT_TRUE(scopes.innermost().isSubquery);
    EXPECT_EQ(scopes.innermost().names.size(), 1u);
    scopes.popFrame();
    EXPECT_EQ(scopes.depth(), 1u);
    EXPECT_EQ(scopes.innermost().names.count("a"), 1u);
    // The failed pop must leave the stack as it was, so the depth is checked again afterwards.
    try {
        scopes.popFrame();
        FAIL() << "popped the root frame";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "ScopeStack::popFrame: cannot pop the root frame");
    }
    EXPECT_EQ(scopes.depth(), 1u);
}

}  // namespace
}  // namespace graph::query::planner
