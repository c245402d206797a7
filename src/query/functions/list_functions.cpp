// The list family: wrong kinds give null; only range raises errors.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "query/expressions/entity_resolver.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/functions/builtin_support.hpp"
#include "query/query_context.hpp"

namespace graph::query::expressions {

namespace {

using builtin::add;
using builtin::Args;
using Context = EvaluationContext;
using List = PropertyValue::List;

const List* listOf(const Args& args) {
    if (args.empty() || !args[0].holds<List>()) return nullptr;
    return &args[0].get<List>();
}

PropertyValue headFn(const Args& args, const Context&) {
    const List* list = listOf(args);
    return list && !list->empty() ? list->front() : PropertyValue();
}

PropertyValue lastFn(const Args& args, const Context&) {
    const List* list = listOf(args);
    return list && !list->empty() ? list->back() : PropertyValue();
}

PropertyValue tailFn(const Args& args, const Context&) {
    const List* list = listOf(args);
    if (!list) return PropertyValue();
    if (list->empty()) return PropertyValue(List());
    return PropertyValue(List(list->begin() + 1, list->end()));
}

PropertyValue sizeFn(const Args& args, const Context&) {
    if (args.empty()) return PropertyValue();
    if (args[0].holds<std::string>()) return PropertyValue(static_cast<int64_t>(args[0].get<std::string>().size()));
    if (const List* list = listOf(args)) return PropertyValue(static_cast<int64_t>(list->size()));
    return PropertyValue();
}

PropertyValue coalesceFn(const Args& args, const Context&) {
    for (const PropertyValue& v : args) {
        if (!v.isNull()) return v;
    }
    return PropertyValue();
}

PropertyValue rangeFn(const Args& args, const Context&) {
    if (args.size() != 2 && args.size() != 3) return PropertyValue();
    for (const PropertyValue& v : args) {
        if (v.isNull()) return PropertyValue();
    }
    const int64_t start = Context::toInteger(args[0]);
    const int64_t end = Context::toInteger(args[1]);
    const int64_t step = args.size() == 3 ? Context::toInteger(args[2]) : 1;
    if (step == 0) throw std::runtime_error("range() step cannot be zero");
    if (step > 0 ? start > end : start < end) return PropertyValue(List());

    // Counted in 128 bits, so a sequence near the 64-bit limits ends at end
    // instead of wrapping.
    const __int128 span = step > 0 ? static_cast<__int128>(end) - start : static_cast<__int128>(start) - end;
    const __int128 stride = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
    const __int128 count = span / stride + 1;
    if (count > MAX_RANGE_ELEMENTS) {
        throw std::runtime_error("range() would produce more than " + std::to_string(MAX_RANGE_ELEMENTS) +
                                 " elements");
    }
    // Ten million elements take a while and much memory: both limits apply
    // while the list grows, not only once it is whole. The reserved space
    // counts as it is filled in.
    List values;
    values.reserve(static_cast<std::size_t>(count));
    int64_t v = start;
    for (__int128 i = 0; i < count; ++i) {
        values.emplace_back(v);
        if ((i & 1023) == 1023) checkThreadGuard(1024);
        if (i + 1 < count) v += step;  // stays within [start, end]
    }
    checkThreadGuard(guardWork(static_cast<std::size_t>(count & 1023)));
    return PropertyValue(std::move(values));
}

// The path elements whose "_type" entry is the given string, each as the
// node or relationship it stands for, so that patterns, writes and the
// entity functions take it.
PropertyValue pathElements(const Args& args, const Context& context, const char* type) {
    const List* list = listOf(args);
    if (!list) return PropertyValue();
    const auto matches = [type](const PropertyValue& element) {
        if (!element.holds<PropertyValue::Map>()) return false;
        const auto& map = element.get<PropertyValue::Map>();
        const auto it = map.find("_type");
        return it != map.end() && it->second.holds<std::string>() && it->second.get<std::string>() == type;
    };
    List picked(static_cast<std::size_t>(std::count_if(list->begin(), list->end(), matches)));
    std::copy_if(list->begin(), list->end(), picked.begin(), matches);
    for (PropertyValue& element : picked) element = pathElementEntity(element, context.getDataManager());
    return PropertyValue(std::move(picked));
}

}  // namespace

void registerListFunctions(FunctionRegistry& registry) {
    add(registry, "head", 1, 1, headFn);
    add(registry, "tail", 1, 1, tailFn);
    add(registry, "last", 1, 1, lastFn);
    add(registry, "range", 2, 3, rangeFn);
    add(registry, "coalesce", 1, SIZE_MAX, coalesceFn, true);
    add(registry, "size", 1, 1, sizeFn);
    add(registry, "nodes", 1, 1, [](const Args& a, const Context& c) { return pathElements(a, c, "node"); });
    add(registry, "relationships", 1, 1,
        [](const Args& a, const Context& c) { return pathElements(a, c, "relationship"); });
}

}  // namespace graph::query::expressions
