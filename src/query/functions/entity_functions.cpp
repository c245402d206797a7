// id, labels, type, keys and properties of a node or relationship bound in
// the row. The one argument is the variable's name; the evaluator makes
// sure of that.
#include <string>

#include "query/execution/record.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/functions/builtin_support.hpp"
#include "storage/data_manager.hpp"

namespace graph::query::expressions {

namespace {

using builtin::Args;
using Context = EvaluationContext;

// A variable that OPTIONAL MATCH left unmatched is bound to null, in the
// row or as a loop variable: the functions give null for it. Other values
// and unbound names are not entities and get the function's message.
bool boundToNull(const Context& context, const std::string& name) {
    if (const PropertyValue* local = context.findVariable(name)) return local->isNull();
    const PropertyValue* value = context.getRecord().findValue(name);
    return value && value->isNull();
}

[[noreturn]] void notAnEntity(const std::string& name) {
    throw ExpressionEvaluationException("Variable '" + name + "' is not a node or relationship");
}

// The property map of the node bound to name, else the relationship's;
// null when the name is bound to null.
const PropertyMap* entityProperties(const Context& context, const std::string& name) {
    const execution::Record& record = context.getRecord();
    if (const Node* node = record.findNode(name)) return &node->getProperties();
    if (const Edge* edge = record.findEdge(name)) return &edge->getProperties();
    if (boundToNull(context, name)) return nullptr;
    notAnEntity(name);
}

PropertyValue idFn(const Args& args, const Context& context) {
    const std::string& name = args.at(0).get<std::string>();
    const execution::Record& record = context.getRecord();
    if (const Node* node = record.findNode(name)) return PropertyValue(node->getId());
    if (const Edge* edge = record.findEdge(name)) return PropertyValue(edge->getId());
    if (boundToNull(context, name)) return PropertyValue();
    notAnEntity(name);
}

PropertyValue labelsFn(const Args& args, const Context& context) {
    const std::string& name = args.at(0).get<std::string>();
    const Node* node = context.getRecord().findNode(name);
    if (!node) {
        if (boundToNull(context, name)) return PropertyValue();
        throw ExpressionEvaluationException("labels() requires a node variable, '" + name + "' is not a node");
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
    const std::string& name = args.at(0).get<std::string>();
    const Edge* edge = context.getRecord().findEdge(name);
    if (!edge) {
        if (boundToNull(context, name)) return PropertyValue();
        throw ExpressionEvaluationException("type() requires a relationship variable, '" + name +
                                            "' is not a relationship");
    }
    const int64_t type = edge->getTypeId();
    if (context.getDataManager() && type != 0) return PropertyValue(context.getDataManager()->resolveTokenName(type));
    return PropertyValue(type);
}

PropertyValue keysFn(const Args& args, const Context& context) {
    const PropertyMap* properties = entityProperties(context, args.at(0).get<std::string>());
    if (!properties) return PropertyValue();
    PropertyValue::List keys(properties->size());
    std::size_t i = 0;
    for (const auto& entry : *properties) keys[i++] = PropertyValue(entry.first);
    return PropertyValue(std::move(keys));
}

PropertyValue propertiesFn(const Args& args, const Context& context) {
    const PropertyMap* properties = entityProperties(context, args.at(0).get<std::string>());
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
