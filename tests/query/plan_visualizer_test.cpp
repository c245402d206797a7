/*
 * Compares the drawing of physical operator trees with whole expected strings, so each connector,
 * space and newline counts. The trees are built from stub operators that hold just a name and
 * their owned children, which toString and getChildren hand out. No test here opens or pulls an
 * operator; the stub's next would report the end of the stream at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/execution/physical_operator.hpp"
#include "query/plan_visualizer.hpp"

namespace graph::debug {
namespace {

using query::execution::PhysicalOperator;
using query::execution::RecordBatch;

class Named : public PhysicalOperator {
public:
    explicit Named(std::string name, std::vector<std::unique_ptr<PhysicalOperator>> children = {})
        : name_(std::move(name)), children_(std::move(children)) {}
    void open() override {}
    RecordBatch next() override { return std::nullopt; }
    void close() override {}
    std::vector<std::string> getOutputVariables() const override { return {}; }
    std::string toString() const override { return name_; }
    // Hands out borrowed pointers in the order the children were given; children_ keeps ownership,
    // so they are valid only while this node lives.
    std::vector<PhysicalOperator*> getChildren() const override {
        std::vector<PhysicalOperator*> out;
        for (const auto& child : children_) out.push_back(child.get());
        return out;
    }

private:
    std::string name_;
    std::vector<std::unique_ptr<PhysicalOperator>> children_;
};

std::unique_ptr<PhysicalOperator> op(std::string name, std::vector<std::unique_ptr<PhysicalOperator>> children = {}) {
    return std::make_unique<Named>(std::move(name), std::move(children));
}

// Moves the children in one by one, because an initializer list would have to copy the move-only
// pointers. The comma fold runs left to right, so argument order becomes sibling order.
template <class... Ops>
std::vector<std::unique_ptr<PhysicalOperator>> kids(Ops... ops) {
    std::vector<std::unique_ptr<PhysicalOperator>> out;
    (out.push_back(std::move(ops)), ...);
    return out;
}

TEST(PlanVisualizer, RendersTreesWithBoxConnectors) {
    struct Case {
        std::string label;
        std::unique_ptr<PhysicalOperator> root;
        std::string expected;
    };
    std::vector<Case> cases;
    // A null root yields a bare text, without the heading or a trailing newline.
    cases.push_back({"null", nullptr, "Null Plan"});
    cases.push_back({"single", op("Scan(n)"), "\nExecution Plan:\n└── Scan(n)\n"});
    cases.push_back({"nested", op("A", kids(op("B"), op("C", kids(op("D"))))),
                     "\nExecution Plan:\n"
                     "└── A\n"
                     "    ├── B\n"
                     "    └── C\n"
                     "        └── D\n"});
    // X and Y have later siblings, so their subtrees hang behind a vertical bar; Z comes last, so
    // z is indented with spaces alone.
    cases.push_back({"three children", op("R", kids(op("X", kids(op("x"))), op("Y", kids(op("y1"), op("y2"))),
                                                     op("Z", kids(op("z"))))),
                     "\nExecution Plan:\n"
                     "└── R\n"
                     "    ├── X\n"
                     "    │   └── x\n"
                     "    ├── Y\n"
                     "    │   ├── y1\n"
                     "    │   └── y2\n"
                     "    └── Z\n"
                     "        └── z\n"});
    for (const Case& c : cases) EXPECT_EQ(PlanVisualizer::visualize(c.root.get()), c.expected) << c.label;
}

}  // namespace
}  // namespace graph::debug
