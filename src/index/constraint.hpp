#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/property_value.hpp"

namespace graph::storage {
class DataManager;
}
namespace graph::query::indexes {
class IndexManager;
}

namespace graph::storage::constraints {

// 1 unique, 2 not null, 3 property type, 4 node key.
using ConstraintType = int;
constexpr ConstraintType CONSTRAINT_UNIQUE = 1;
constexpr ConstraintType CONSTRAINT_NOT_NULL = 2;
constexpr ConstraintType CONSTRAINT_PROPERTY_TYPE = 3;
constexpr ConstraintType CONSTRAINT_NODE_KEY = 4;

// The entities one constraint covers: the live nodes carrying a label
// (token 0: the nodes with no label), or the live edges of one type.
// Finds another of them holding given values, through the property index
// where it can answer and by a scan of the label otherwise.
class ConstraintScope {
public:
    ConstraintScope(std::shared_ptr<query::indexes::IndexManager> indexManager,
                    std::shared_ptr<DataManager> dataManager, bool edges, std::string label, int64_t token);

    // The smallest id other than exceptId of a covered entity whose
    // properties equal every value under its key; 0 when there is none.
    int64_t findOther(const std::vector<std::string>& keys, const std::vector<PropertyValue>& values,
                      int64_t exceptId) const;
    bool covers(int64_t id) const;

private:
    int64_t scan(const std::vector<std::string>& keys, const std::vector<PropertyValue>& values,
                 int64_t exceptId) const;

    std::shared_ptr<query::indexes::IndexManager> indexManager;
    std::shared_ptr<DataManager> dataManager;
    bool edges;
    std::string label;
    int64_t token;
};

// A text equal for two values exactly when the values are equal (1 and
// 1.0 differ, 0.0 and -0.0 do not, maps regardless of entry order); false
// for a value holding NaN, which equals nothing.
bool valueIdentity(const PropertyValue& value, std::string& out);

// One schema rule that every covered entity must keep. Checks throw
// std::runtime_error naming the constraint and change nothing.
class IConstraint {
public:
    virtual ~IConstraint() = default;

    virtual void validateInsert(int64_t entityId, const PropertyMap& properties) = 0;
    virtual void validateUpdate(int64_t entityId, const PropertyMap& oldProperties,
                                const PropertyMap& newProperties) = 0;
    virtual ConstraintType getType() const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getLabel() const = 0;
    virtual std::vector<std::string> getProperties() const = 0;
    virtual std::string getOptions() const { return ""; }

    // --- Checks of several entities at once (a batch, the stored data) ----
    // The rules of one entity's own map, without looking at any other.
    virtual void validateOwn(const PropertyMap& properties) const = 0;
    // For the kinds that forbid equal values: the identity of the values
    // two entities must not share; false when the entity takes no part.
    virtual bool identity(const PropertyMap& /*properties*/, std::string& /*out*/) const { return false; }
    // The violation of an entity equal to otherId (0: another entity not
    // stored yet, of the same batch).
    virtual std::string duplicateMessage(int64_t /*otherId*/, const PropertyMap& /*properties*/) const { return {}; }

    // --- Presence, checked at the end of a statement ----------------------
    // Whether the kind requires properties to be present (NOT NULL, NODE
    // KEY). Inside a statement that check waits for the statement's end, as
    // a property may be set after its entity was made; the checks below are
    // the rest, made at once.
    virtual bool checksPresence() const { return false; }
    virtual void validateInsertValues(int64_t entityId, const PropertyMap& properties) {
        validateInsert(entityId, properties);
    }
    virtual void validateUpdateValues(int64_t entityId, const PropertyMap& oldProperties,
                                      const PropertyMap& newProperties) {
        validateUpdate(entityId, oldProperties, newProperties);
    }
};

class UniqueConstraint : public IConstraint {
public:
    UniqueConstraint(std::string name, std::string label, std::string property, std::string entityType,
                     std::shared_ptr<query::indexes::IndexManager> indexManager, ConstraintScope scope);

    void validateInsert(int64_t entityId, const PropertyMap& properties) override;
    void validateUpdate(int64_t entityId, const PropertyMap& oldProperties, const PropertyMap& newProperties) override;
    ConstraintType getType() const override { return CONSTRAINT_UNIQUE; }
    std::string getName() const override { return name; }
    std::string getLabel() const override { return label; }
    std::vector<std::string> getProperties() const override { return {property}; }
    std::string getEntityType() const { return entityType; }

    void validateOwn(const PropertyMap&) const override {}
    bool identity(const PropertyMap& properties, std::string& out) const override;
    std::string duplicateMessage(int64_t otherId, const PropertyMap& properties) const override;

    void checkUniqueness(int64_t entityId, const PropertyValue& value) const;

private:
    std::string name;
    std::string label;
    std::string property;
    std::string entityType;
    std::shared_ptr<query::indexes::IndexManager> indexManager;
    ConstraintScope scope;
};

class NotNullConstraint : public IConstraint {
public:
    NotNullConstraint(std::string name, std::string label, std::string property);

    void validateInsert(int64_t, const PropertyMap& properties) override { validateOwn(properties); }
    void validateUpdate(int64_t, const PropertyMap&, const PropertyMap& newProperties) override {
        validateOwn(newProperties);
    }
    bool checksPresence() const override { return true; }
    void validateInsertValues(int64_t, const PropertyMap&) override {}
    void validateUpdateValues(int64_t, const PropertyMap&, const PropertyMap&) override {}
    ConstraintType getType() const override { return CONSTRAINT_NOT_NULL; }
    std::string getName() const override { return name; }
    std::string getLabel() const override { return label; }
    std::vector<std::string> getProperties() const override { return {property}; }
    void validateOwn(const PropertyMap& properties) const override;

private:
    std::string name;
    std::string label;
    std::string property;
};

class TypeConstraint : public IConstraint {
public:
    TypeConstraint(std::string name, std::string label, std::string property, PropertyType requiredType);

    void validateInsert(int64_t, const PropertyMap& properties) override { checkType(properties); }
    void validateUpdate(int64_t, const PropertyMap&, const PropertyMap& newProperties) override {
        checkType(newProperties);
    }
    ConstraintType getType() const override { return CONSTRAINT_PROPERTY_TYPE; }
    std::string getName() const override { return name; }
    std::string getLabel() const override { return label; }
    std::vector<std::string> getProperties() const override { return {property}; }
    std::string getOptions() const override { return propertyTypeToString(requiredType); }
    void validateOwn(const PropertyMap& properties) const override { checkType(properties); }

    void checkType(const PropertyMap& properties) const;
    static std::string propertyTypeToString(PropertyType type);
    // The type a word names after upper-casing; UNKNOWN for any other word.
    static PropertyType propertyTypeFromString(const std::string& word);

private:
    std::string name;
    std::string label;
    std::string property;
    PropertyType requiredType;
};

class NodeKeyConstraint : public IConstraint {
public:
    NodeKeyConstraint(std::string name, std::string label, std::vector<std::string> properties,
                      std::shared_ptr<query::indexes::IndexManager> indexManager, ConstraintScope scope);

    void validateInsert(int64_t entityId, const PropertyMap& properties) override;
    void validateUpdate(int64_t entityId, const PropertyMap& oldProperties, const PropertyMap& newProperties) override;
    bool checksPresence() const override { return true; }
    void validateInsertValues(int64_t entityId, const PropertyMap& properties) override {
        checkCompositeUniqueness(entityId, properties);
    }
    void validateUpdateValues(int64_t entityId, const PropertyMap& oldProperties,
                              const PropertyMap& newProperties) override;
    ConstraintType getType() const override { return CONSTRAINT_NODE_KEY; }
    std::string getName() const override { return name; }
    std::string getLabel() const override { return label; }
    std::vector<std::string> getProperties() const override { return properties; }

    void validateOwn(const PropertyMap& properties) const override { checkNotNull(properties); }
    bool identity(const PropertyMap& properties, std::string& out) const override;
    std::string duplicateMessage(int64_t otherId, const PropertyMap& properties) const override;

    void checkNotNull(const PropertyMap& properties) const;
    void checkCompositeUniqueness(int64_t entityId, const PropertyMap& properties) const;

private:
    std::string name;
    std::string label;
    std::vector<std::string> properties;
    std::shared_ptr<query::indexes::IndexManager> indexManager;
    ConstraintScope scope;
};

}  // namespace graph::storage::constraints
