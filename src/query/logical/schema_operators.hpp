/*
 * Declares a plan node for each schema statement, covering indexes, vector indexes and
 * constraints. LogicalSchemaLeaf settles the part of the operator interface that concerns children
 * and outputs, so a derived class adds only its type, its clone, its text and its parameters. The
 * parameters are public fields, read directly by whoever handles the node after checking getType.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/logical/logical_operator.hpp"

namespace graph::query::logical {

// Each is the whole plan of one schema statement: a leaf that only carries
// the statement's parameters. setChild and detachChild always throw.
class LogicalSchemaLeaf : public LogicalOperator {
public:
    // Marked final, as are the other three overrides here, so no schema statement can gain a child
    // by overriding one of them.
    std::vector<LogicalOperator*> getChildren() const final { return {}; }
    // Holds for the show statements too: whatever columns they produce are not reported as
    // variables.
    std::vector<std::string> getOutputVariables() const final { return {}; }
    void setChild(std::size_t index, std::unique_ptr<LogicalOperator> child) final;
    std::unique_ptr<LogicalOperator> detachChild(std::size_t index) final;
};

// Has no parameters, so a clone is simply a new object.
class LogicalShowIndexes : public LogicalSchemaLeaf {
public:
    LogicalOpType getType() const override { return LogicalOpType::ShowIndexes; }
    std::unique_ptr<LogicalOperator> clone() const override { return std::make_unique<LogicalShowIndexes>(); }
    std::string toString() const override { return "ShowIndexes"; }
};

// Differs from LogicalShowIndexes only in its type and text; it has no parameters to copy either.
class LogicalShowConstraints : public LogicalSchemaLeaf {
public:
    LogicalOpType getType() const override { return LogicalOpType::ShowConstraints; }
    std::unique_ptr<LogicalOperator> clone() const override { return std::make_unique<LogicalShowConstraints>(); }
    std::string toString() const override { return "ShowConstraints"; }
};

// One key asks for a single-property index, several for a composite one.
class LogicalCreateIndex : public LogicalSchemaLeaf {
public:
    // Stores the key as a list of one, so properties.size() tells a single-property index from a
    // composite one.
    LogicalCreateIndex(std::string name, std::string label, std::string property);
    // Keeps the keys in the order given.
    LogicalCreateIndex(std::string name, std::string label, std::vector<std::string> properties);

    LogicalOpType getType() const override { return LogicalOpType::CreateIndex; }
    std::unique_ptr<LogicalOperator> clone() const override;
    // An unnamed index prints as "CreateIndex()", without its label or keys.
    std::string toString() const override { return "CreateIndex(" + name + ")"; }

    std::string name;  // empty when unnamed
    std::string label;
    std::vector<std::string> properties;
};

// A non-empty name drops by name, else by label and property.
class LogicalDropIndex : public LogicalSchemaLeaf {
public:
    // Takes one property, not a list as LogicalCreateIndex does, so label and property can
    // describe only a single-property index. When the name is set, toString ignores the other two.
    LogicalDropIndex(std::string name, std::string label, std::string property);

    LogicalOpType getType() const override { return LogicalOpType::DropIndex; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override;

    std::string name;
    std::string label;
    std::string property;
};

// Asks for an index over the vectors in one property. Dimension and metric are carried as given,
// and the metric is free text at this level.
class LogicalCreateVectorIndex : public LogicalSchemaLeaf {
public:
    LogicalCreateVectorIndex(std::string name, std::string label, std::string property, int32_t dimension,
                             std::string metric);

    LogicalOpType getType() const override { return LogicalOpType::CreateVectorIndex; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "CreateVectorIndex(" + name + ")"; }

    std::string name;
    std::string label;
    std::string property;
    // The constructor requires a dimension, so the initial 0 does not survive construction.
    int32_t dimension = 0;
    std::string metric;
};

// One node type for all constraint kinds, told apart by the two strings entityType and
// constraintType and not by getType. Code that handles it must branch on those strings.
class LogicalCreateConstraint : public LogicalSchemaLeaf {
public:
    LogicalCreateConstraint(std::string name, std::string entityType, std::string constraintType, std::string label,
                            std::vector<std::string> properties, std::string propertyType);

    LogicalOpType getType() const override { return LogicalOpType::CreateConstraint; }
    std::unique_ptr<LogicalOperator> clone() const override;
    std::string toString() const override { return "CreateConstraint(" + name + ")"; }

    std::string name;
    std::string entityType;      // "node", "edge"
    std::string constraintType;  // "unique", "not_null", "property_type", "node_key"
    std::string label;
    // A list for all kinds, so a constraint on one property holds a single entry and a key over
    // two properties holds two.
    std::vector<std::string> properties;
    std::string propertyType;  // "property_type" only
};

// Identifies the constraint by name alone; there is no label and property form as in
// LogicalDropIndex.
class LogicalDropConstraint : public LogicalSchemaLeaf {
public:
    LogicalDropConstraint(std::string name, bool ifExists);

    LogicalOpType getType() const override { return LogicalOpType::DropConstraint; }
    std::unique_ptr<LogicalOperator> clone() const override;
    // The ifExists flag is not shown, so plans with and without it print the same text.
    std::string toString() const override { return "DropConstraint(" + name + ")"; }

    std::string name;
    // Carries the statement's IF EXISTS, under which a missing constraint is not an error.
    bool ifExists = false;
};

}  // namespace graph::query::logical
