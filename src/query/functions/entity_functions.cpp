// id, labels, type, keys and properties of a node or relationship. The one
// argument is the variable's name, or a reference to the entity when the
// call's argument is another expression; the evaluator makes sure of that.
#include <memory>
#include <string>

#include "query/execution/record.hpp"
#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/functions/builtin_support.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::query::expressions {

namespace {

using builtin::Args;
using Context = EvaluationContext;

// The entity a call is about: the node or relationship the row binds to the
// name, or one a value refers to (a loop variable over a list of nodes, or
// an argument such as l[0] that the evaluator passes as the reference). A
// reference is read as the entity is now.
struct Subject {
    std::shared_ptr<const Node> heldNode;
    std::shared_ptr<const Edge> heldEdge;
    const Node* node = nullptr;
    const Edge* edge = nullptr;
    bool null = false;
    std::string name;
};

Subject fromReference(const EntityReference& reference, const Context& context, std::string name) {
    Subject subject;
    subject.name = std::move(name);
    subject.heldNode = currentNode(reference, context.getDataManager());
    subject.heldEdge = currentEdge(reference, context.getDataManager());
    subject.node = subject.heldNode.get();
    subject.edge = subject.heldEdge.get();
    return subject;
}

// A variable that OPTIONAL MATCH left unmatched is bound to null, in the
// row or as a loop variable: the functions give null for it. Other values
// and unbound names are not entities and get the function's message.
Subject subjectOf(const Args& args, const Context& context) {
    const PropertyValue& argument = args.at(0);
    if (argument.isEntity()) return fromReference(argument.get<EntityReference>(), context, argument.toString());
    const std::string& name = argument.get<std::string>();
    const execution::Record& record = context.getRecord();
    Subject subject;
    subject.name = name;
    subject.node = record.findNode(name);
    subject.edge = record.findEdge(name);
    if (subject.node || subject.edge) return subject;
    const PropertyValue* value = context.findVariable(name);
    if (!value) value = record.findValue(name);
    if (value && value->isEntity()) return fromReference(value->get<EntityReference>(), context, name);
    subject.null = value && value->isNull();
    return subject;
}

[[noreturn]] void notAnEntity(const std::string& name) {
    throw ExpressionEvaluationException("Variable '" + name + "' is not a node or relationship");
}

// The property map of the node, else the relationship; null for null.
const PropertyMap* entityProperties(const Subject& subject) {
    if (subject.node) return &subject.node->getProperties();
    if (subject.edge) return &subject.edge->getProperties();
    if (subject.null) return nullptr;
    notAnEntity(subject.name);
}

PropertyValue idFn(const Args& args, const Context& context) {
    const Subject subject = subjectOf(args, context);
    if (subject.node) return PropertyValue(subject.node->getId());
    if (subject.edge) return PropertyValue(subject.edge->getId());
    if (subject.null) return PropertyValue();
    notAnEntity(subject.name);
}

PropertyValue labelsFn(const Args& args, const Context& context) {
    const Subject subject = subjectOf(args, context);
    const Node* node = subject.node;
    if (!node) {
        if (subject.null) return PropertyValue();
        throw ExpressionEvaluationException("labels() requires a node variable, '" + subject.name + "' is not a node");
    }
    storage::DataManager* dataManager = context.getDataManager();
    const std::vector<int64_t> ids = node->getLabelIds();
    // Sized up front: at most six labels, and no growth path to instantiate.
    PropertyValue::List labels(ids.size());
    std::size_t count = 0;
    for (const int64_t id : ids) {
        if (id == 0) continue;
        labels[count++] = dataManager ? PropertyValue(dataManager->resolveTokenName(id)) : PropertyValue(id);
    }
    labels.erase(labels.begin() + static_cast<std::ptrdiff_t>(count), labels.end());
    return PropertyValue(std::move(labels));
}

PropertyValue typeFn(const Args& args, const Context& context) {
    const Subject subject = subjectOf(args, context);
    const Edge* edge = subject.edge;
    if (!edge) {
        if (subject.null) return PropertyValue();
        throw ExpressionEvaluationException("type() requires a relationship variable, '" + subject.name +
                                            "' is not a relationship");
    }
    const int64_t type = edge->getTypeId();
    if (context.getDataManager() && type != 0) return PropertyValue(context.getDataManager()->resolveTokenName(type));
    return PropertyValue(type);
}

PropertyValue keysFn(const Args& args, const Context& context) {
    const Subject subject = subjectOf(args, context);
    const PropertyMap* properties = entityProperties(subject);
    if (!properties) return PropertyValue();
    PropertyValue::List keys(properties->size());
    std::size_t i = 0;
    for (const auto& entry : *properties) keys[i++] = PropertyValue(entry.first);
    return PropertyValue(std::move(keys));
}

PropertyValue propertiesFn(const Args& args, const Context& context) {
    const Subject subject = subjectOf(args, context);
    const PropertyMap* properties = entityProperties(subject);
    if (!properties) return PropertyValue();
    return PropertyValue(PropertyValue::Map(*properties));
}

std::unique_ptr<ScalarFunction> make(const char* name, ScalarFunctionCallback callback) {
    return std::make_unique<LambdaEntityIntrospectionFunction>(FunctionSignature{name, 1, 1, false}, callback);
}

}  // namespace

std::unique_ptr<ScalarFunction> makeIdFunction() { return make("id", idFn); }
std::unique_ptr<ScalarFunction> makeLabelsFunction() { return make("labels", labelsFn); }
std::unique_ptr<ScalarFunction> makeTypeFunction() { return make("type", typeFn); }
std::unique_ptr<ScalarFunction> makeKeysFunction() { return make("keys", keysFn); }
std::unique_ptr<ScalarFunction> makePropertiesFunction() { return make("properties", propertiesFn); }

}  // namespace graph::query::expressions
