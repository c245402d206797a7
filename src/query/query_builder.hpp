#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/property_value.hpp"

namespace graph::query::execution {
class PhysicalOperator;
}

namespace graph::query {

class QueryPlanner;

// Builds a physical plan without query text, one chained step at a time;
// each step asks the planner for an operator and makes it the new root.
// Steps that need rows before them (where_, set_, setLabel_, remove_,
// delete_) refuse an empty builder with a std::runtime_error and leave the
// root as it was. One thread at a time.
class QueryBuilder {
public:
    using PropertyMap = graph::PropertyMap;

    struct SortOrder {
        std::string variable;
        std::string property;
        bool ascending = true;
    };

    explicit QueryBuilder(std::shared_ptr<QueryPlanner> planner);
    ~QueryBuilder();
    QueryBuilder(const QueryBuilder&) = delete;
    QueryBuilder& operator=(const QueryBuilder&) = delete;

    // A second match joins the first as a cartesian product (first left).
    QueryBuilder& match_(const std::string& variable, const std::string& label = "", const std::string& key = "",
                         const PropertyValue& value = PropertyValue());
    QueryBuilder& match_(const std::string& variable, const std::vector<std::string>& labels,
                         const std::string& key = "", const PropertyValue& value = PropertyValue());
    // Keeps rows whose node has the key equal to the value (numbers by value).
    QueryBuilder& where_(const std::string& variable, const std::string& key, const PropertyValue& value);

    // Node and edge creation run once per row of the plan so far; on an
    // empty builder a node is created once.
    QueryBuilder& create_(const std::string& variable, const std::string& label, const PropertyMap& properties = {});
    QueryBuilder& create_(const std::string& variable, const std::vector<std::string>& labels,
                          const PropertyMap& properties = {});
    QueryBuilder& create_(const std::string& variable, const std::string& edgeType,
                          const std::string& sourceVariable, const std::string& targetVariable,
                          const PropertyMap& properties);

    // Any value but a temporal one, which the builder refuses.
    QueryBuilder& set_(const std::string& variable, const std::string& key, const PropertyValue& value);
    QueryBuilder& setLabel_(const std::string& variable, const std::string& label);
    QueryBuilder& remove_(const std::string& variable, const std::string& name, bool isLabel = false);
    QueryBuilder& delete_(const std::vector<std::string>& variables, bool detach = false);

    // These four do nothing on an empty builder. return_ takes each name
    // whole: "n.name" is a variable of that name.
    QueryBuilder& return_(const std::vector<std::string>& names);
    QueryBuilder& orderBy_(const std::vector<SortOrder>& orders);
    QueryBuilder& skip_(int64_t count);
    QueryBuilder& limit_(int64_t count);
    QueryBuilder& unwind(const std::vector<PropertyValue>& values, const std::string& alias);

    // These replace the whole plan built so far.
    QueryBuilder& call_(const std::string& procedure, const std::vector<PropertyValue>& arguments = {});
    QueryBuilder& createIndex_(const std::string& label, const std::string& property, const std::string& name = "");
    QueryBuilder& dropIndex_(const std::string& name);
    QueryBuilder& dropIndex_(const std::string& label, const std::string& property);
    QueryBuilder& showIndexes_();

    // Hands the root over (null when empty) and leaves the builder empty.
    std::unique_ptr<execution::PhysicalOperator> build();

private:
    void append(std::unique_ptr<execution::PhysicalOperator> op);

    std::shared_ptr<QueryPlanner> planner_;
    std::unique_ptr<execution::PhysicalOperator> root_;
};

}  // namespace graph::query
