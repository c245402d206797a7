/*
 * Maps each built-in procedure name to a factory and fills the registry with them. A factory
 * checks the number of arguments, converts them, makes sure the context has the components it
 * needs, and returns an operator that does the real work later in next(). Errors in the shape of a
 * call therefore surface when the operator is made, while errors that depend on stored state
 * surface when it runs. The registry is filled on first use of ProcedureRegistry::instance(), from
 * the same table that builtinProcedures() hands out.
 */
#include "query/procedures/procedure_catalogue.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "query/algorithm/graph_algorithm.hpp"
#include "query/execution/operators/create_index_operator.hpp"
#include "query/execution/operators/drop_index_operator.hpp"
#include "query/planner/procedure_registry.hpp"
#include "query/procedures/algo_shortest_path_operator.hpp"
#include "query/procedures/config_operators.hpp"
#include "query/procedures/gds_operators.hpp"
#include "query/procedures/procedure_arguments.hpp"
#include "query/procedures/stats_operators.hpp"
#include "query/procedures/vector_operators.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "storage/system_config_manager.hpp"

namespace graph::query::procedures {

namespace {

namespace ops = execution::operators;
using planner::ProcedureContext;
using Arguments = std::vector<PropertyValue>;
using OperatorPtr = std::unique_ptr<execution::PhysicalOperator>;

// Create and drop both use this name, so a drop finds the index that create made; changing it in
// one place only would part them.
constexpr const char* LABEL_INDEX_NAME = "node_label_idx";

// Throws the usage text on a wrong count. With atLeast, surplus arguments are accepted and
// ignored: count 3 passes for 3 or 5 arguments, while the exact form with count 1 refuses 2. It
// has to run before a factory indexes the vector, since operator[] does no bounds check.
void expectCount(const Arguments& arguments, size_t count, bool atLeast, const char* usage) {
    if (atLeast ? arguments.size() < count : arguments.size() != count) throw std::runtime_error(usage);
}

// Outside the engine a context may lack a component; refusing the call beats
// an operator that would dereference null.
template <class T>
const std::shared_ptr<T>& need(const std::shared_ptr<T>& component, const char* procedure) {
    if (!component) throw std::runtime_error(std::string(procedure) + " needs an open database");
    // A reference to the context's own pointer, valid only while the context lives; the operators
    // take their own shared copy.
    return component;
}

// The key is reduced to text, but the value is passed with its kind intact, because the operator
// stores booleans, integers, floats and strings differently. Whether key and value are acceptable
// is decided in the operator's next().
OperatorPtr setConfig(const ProcedureContext& context, const Arguments& arguments) {
    expectCount(arguments, 2, false, "dbms.setConfig expects (key, value)");
    std::string key = argumentText(arguments[0]);
    const auto& dataManager = need(context.dataManager, "dbms.setConfig");
    return std::make_unique<ops::SetConfigOperator>(
        dataManager, std::make_unique<storage::state::SystemStateManager>(dataManager), std::move(key), arguments[1]);
}

// Ignores any arguments. The empty filter makes the shared operator list every stored field.
OperatorPtr listConfig(const ProcedureContext& context, const Arguments&) {
    const auto& dataManager = need(context.dataManager, "dbms.listConfig");
    return std::make_unique<ops::ListConfigOperator>(
        dataManager, std::make_unique<storage::state::SystemStateManager>(dataManager), std::string());
}

OperatorPtr getConfig(const ProcedureContext& context, const Arguments& arguments) {
    expectCount(arguments, 1, false, "dbms.getConfig expects (key)");
    std::string key = argumentText(arguments[0]);
    // No row would read as "not set" for a key that can never be set; an
    // empty key would list every setting.
    config::SystemConfigManager::checkKey(key);
    const auto& dataManager = need(context.dataManager, "dbms.getConfig");
    // The same operator as for listing, here with a filter that lets at most the named field
    // through.
    return std::make_unique<ops::ListConfigOperator>(
        dataManager, std::make_unique<storage::state::SystemStateManager>(dataManager), std::move(key));
}

// Finds a path between two node ids with an optional depth limit, 15 if omitted. All numeric
// errors end in one message of its own instead of the bare "stoll" of the standard library.
OperatorPtr shortestPath(const ProcedureContext& context, const Arguments& arguments) {
    expectCount(arguments, 2, true, "algo.shortestPath expects (startId, endId)");
    int64_t startId = 0, endId = 0, maxDepth = 15;
    // std::logic_error is the base of both std::invalid_argument and std::out_of_range, so text
    // such as "abc" and a number too big for 64 bits are both caught. Either one sets maxDepth to
    // 0, which the range test then refuses.
    try {
        startId = argumentInteger(arguments[0]);
        endId = argumentInteger(arguments[1]);
        if (arguments.size() >= 3) maxDepth = argumentInteger(arguments[2]);
    } catch (const std::logic_error&) {
        maxDepth = 0;  // reported below with the range error
    }
    // maxDepth is held in 64 bits so that this test comes before the narrowing below: 2147483648
    // is refused here, where a cast to int32_t would have turned it negative. The text "0.5" reads
    // as 0 and is refused too.
    if (maxDepth < 1 || maxDepth > 2147483647) {
        throw std::runtime_error("IDs and maxDepth must be numeric and maxDepth must be positive");
    }
    const auto& dataManager = need(context.dataManager, "algo.shortestPath");
    // The operator becomes the owner of the algorithm object. The direction is fixed, so callers
    // cannot restrict the search to one.
    return std::make_unique<ops::AlgoShortestPathOperator>(std::make_unique<algorithm::GraphAlgorithm>(dataManager),
                                                           startId, endId, "both", static_cast<int32_t>(maxDepth));
}

// Takes nothing from the caller: arguments are ignored and the index name is fixed.
OperatorPtr createLabelIndex(const ProcedureContext& context, const Arguments&) {
    return std::make_unique<ops::CreateIndexOperator>(need(context.indexManager, "dbms.createLabelIndex"),
                                                      LABEL_INDEX_NAME, std::string(),
                                                      std::vector<std::string>{std::string()});
}

// Counterpart of createLabelIndex; it identifies the index by the same fixed name.
OperatorPtr dropLabelIndex(const ProcedureContext& context, const Arguments&) {
    return std::make_unique<ops::DropIndexOperator>(need(context.indexManager, "dbms.dropLabelIndex"),
                                                    LABEL_INDEX_NAME, std::string(), std::string());
}

// Needs both managers. The plan cache counters are handed on just as the context holds them.
OperatorPtr showStats(const ProcedureContext& context, const Arguments&) {
    return std::make_unique<ops::ShowStatsOperator>(need(context.dataManager, "dbms.showStats"),
                                                    need(context.indexManager, "dbms.showStats"),
                                                    context.planCacheHits, context.planCacheMisses);
}

// Unlike showStats, it hands over no plan cache counters, only the two managers.
OperatorPtr resetStats(const ProcedureContext& context, const Arguments&) {
    return std::make_unique<ops::ResetStatsOperator>(need(context.dataManager, "dbms.resetStats"),
                                                     need(context.indexManager, "dbms.resetStats"));
}

// The first three arguments are required and the weight property is optional. The names are not
// looked up here; the projection is built when the operator first runs.
OperatorPtr graphProject(const ProcedureContext& context, const Arguments& arguments) {
    expectCount(arguments, 3, true, "gds.graph.project expects (name, nodeLabel, edgeType[, weightProperty])");
    std::string name = argumentText(arguments[0]);
    std::string nodeLabel = argumentText(arguments[1]);
    std::string edgeType = argumentText(arguments[2]);
    std::string weightProperty = arguments.size() >= 4 ? argumentText(arguments[3]) : std::string();
    return std::make_unique<ops::GdsGraphProjectOperator>(
        need(context.dataManager, "gds.graph.project"), need(context.projectionManager, "gds.graph.project"),
        std::move(name), std::move(nodeLabel), std::move(edgeType), std::move(weightProperty));
}

// Needs only the projection manager. Whether the name is registered turns out when the operator
// runs.
OperatorPtr graphDrop(const ProcedureContext& context, const Arguments& arguments) {
    expectCount(arguments, 1, true, "gds.graph.drop expects (name)");
    std::string name = argumentText(arguments[0]);
    return std::make_unique<ops::GdsGraphDropOperator>(need(context.projectionManager, "gds.graph.drop"),
                                                       std::move(name));
}

OperatorPtr dijkstra(const ProcedureContext& context, const Arguments& arguments) {
    constexpr const char* procedure = "gds.shortestPath.dijkstra.stream";
    expectCount(arguments, 3, true, "gds.shortestPath.dijkstra.stream expects (graphName, startId, endId)");
    std::string graphName = argumentText(arguments[0]);
    // A conversion error is not caught here, so text without a leading number leaves the factory
    // as std::invalid_argument, unlike in shortestPath.
    const int64_t startId = argumentInteger(arguments[1]);
    const int64_t endId = argumentInteger(arguments[2]);
    return std::make_unique<ops::GdsDijkstraOperator>(need(context.dataManager, procedure),
                                                      need(context.projectionManager, procedure),
                                                      std::move(graphName), startId, endId);
}

// Both settings are optional but positional: a damping factor can be given only after an iteration
// limit. A call with ('g', 10) runs with 10 and 0.85, a call with ('g') with 20 and 0.85.
OperatorPtr pageRank(const ProcedureContext& context, const Arguments& arguments) {
    constexpr const char* procedure = "gds.pageRank.stream";
    expectCount(arguments, 1, true, "gds.pageRank.stream expects (graphName[, maxIterations, dampingFactor])");
    std::string graphName = argumentText(arguments[0]);
    const int32_t maxIterations = arguments.size() >= 2 ? argumentInteger32(arguments[1]) : 20;
    const double dampingFactor = arguments.size() >= 3 ? argumentFloat(arguments[2]) : 0.85;
    // Outside [0, 1] the ranks stop being a distribution.
    if (!(dampingFactor >= 0.0 && dampingFactor <= 1.0)) {
        // The negated test also refuses NaN, which std::stod accepts as the text "nan". Every
        // comparison with NaN is false, so testing for below 0 or above 1 would let it through.
        throw std::runtime_error("gds.pageRank.stream dampingFactor must lie between 0 and 1");
    }
    return std::make_unique<ops::GdsPageRankOperator>(need(context.dataManager, procedure),
                                                      need(context.projectionManager, procedure),
                                                      std::move(graphName), maxIterations, dampingFactor);
}

// Only the graph name is read; the projection behind it is looked up when the operator runs.
OperatorPtr wcc(const ProcedureContext& context, const Arguments& arguments) {
    expectCount(arguments, 1, true, "gds.wcc.stream expects (graphName)");
    std::string graphName = argumentText(arguments[0]);
    return std::make_unique<ops::GdsWccOperator>(need(context.dataManager, "gds.wcc.stream"),
                                                 need(context.projectionManager, "gds.wcc.stream"),
                                                 std::move(graphName));
}

OperatorPtr betweenness(const ProcedureContext& context, const Arguments& arguments) {
    constexpr const char* procedure = "gds.betweenness.stream";
    expectCount(arguments, 1, true, "gds.betweenness.stream expects (graphName[, samplingSize])");
    std::string graphName = argumentText(arguments[0]);
    // An omitted size is passed as 0. A given one keeps only its low 32 bits.
    const int32_t samplingSize = arguments.size() >= 2 ? argumentInteger32(arguments[1]) : 0;
    return std::make_unique<ops::GdsBetweennessOperator>(need(context.dataManager, procedure),
                                                         need(context.projectionManager, procedure),
                                                         std::move(graphName), samplingSize);
}

// Built like wcc, with the graph name as its only input.
OperatorPtr closeness(const ProcedureContext& context, const Arguments& arguments) {
    constexpr const char* procedure = "gds.closeness.stream";
    expectCount(arguments, 1, true, "gds.closeness.stream expects (graphName)");
    std::string graphName = argumentText(arguments[0]);
    return std::make_unique<ops::GdsClosenessOperator>(need(context.dataManager, procedure),
                                                       need(context.projectionManager, procedure),
                                                       std::move(graphName));
}

// Searches a vector index with a query vector and an optional search breadth. The vector and the
// breadth are checked by their actual type, not through their text, so a string of digits is
// refused for them although topK and the other procedures' numbers accept one.
OperatorPtr vectorQueryNodes(const ProcedureContext& context, const Arguments& arguments) {
    const char* usage = "db.index.vector.queryNodes expects (indexName, topK, queryVector)";
    expectCount(arguments, 3, true, usage);
    // expectCount was asked only for a minimum, so the upper limit of four is tested separately.
    if (arguments.size() > 4) throw std::runtime_error(usage);
    std::string indexName = argumentText(arguments[0]);
    const int64_t topK = argumentInteger(arguments[1]);
    // The type is tested before get() reads the value as a list.
    if (arguments[2].getType() != PropertyType::LIST) {
        throw std::runtime_error("queryVector argument must be a List of floats.");
    }
    // Vectors are searched in single precision, so elements can lose digits: the integer 16777217
    // becomes 16777216. An empty list passes the loop and yields an empty query.
    std::vector<float> query;
    for (const PropertyValue& element : arguments[2].get<PropertyValue::List>()) {
        switch (element.getType()) {
            case PropertyType::INTEGER: query.push_back(static_cast<float>(element.get<int64_t>())); break;
            case PropertyType::DOUBLE: query.push_back(static_cast<float>(element.get<double>())); break;
            default: throw std::runtime_error("Vector index requires numeric values only");
        }
        // A double beyond the float range becomes an infinity here.
        if (!std::isfinite(query.back())) {
            // The element just pushed is the last one, so size minus one is its zero-based
            // position: for [1.0, 1e39] the size is 2 and the message names element 1.
            throw std::runtime_error("queryVector must hold finite numbers only, but element " +
                                     std::to_string(query.size() - 1) + " is " + element.toString() + ".");
        }
    }
    // 0 means that no breadth was given. A given one must be at least 1, so the two cases cannot
    // be confused.
    int64_t breadth = 0;
    if (arguments.size() == 4) {
        // get<int64_t>() is reached only for an integer. Other kinds leave 0 here and are refused
        // by the test below, so 10 is accepted but "10" and 10.0 are not.
        breadth = arguments[3].getType() == PropertyType::INTEGER ? arguments[3].get<int64_t>() : 0;
        if (arguments[3].getType() != PropertyType::INTEGER || breadth < 1) {
            throw std::runtime_error("searchBreadth must be a positive integer, got " + arguments[3].toString() + ".");
        }
    }
    const char* procedure = "db.index.vector.queryNodes";
    // The cast to unsigned loses nothing, since breadth is 0 or positive by now.
    return std::make_unique<ops::VectorSearchOperator>(need(context.dataManager, procedure),
                                                       need(context.indexManager, procedure), std::move(indexName),
                                                       topK, std::move(query), static_cast<uint64_t>(breadth));
}

// Accepts exactly one argument, the index name. Training itself starts when the operator runs, not
// here.
OperatorPtr vectorTrain(const ProcedureContext& context, const Arguments& arguments) {
    expectCount(arguments, 1, false, "Usage: db.index.vector.train('index_name')");
    std::string indexName = argumentText(arguments[0]);
    return std::make_unique<ops::TrainVectorIndexOperator>(need(context.indexManager, "db.index.vector.train"),
                                                           std::move(indexName));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new procedure needs a factory above and a row here. The two flags reach the
// registry as mutatesData and mutatesSchema; the gds entries set neither, because projections live
// in memory and stored data stays unchanged.
const std::vector<CatalogueEntry>& builtinProcedures() {
    static const std::vector<CatalogueEntry> catalogue = {
        {"dbms.setConfig", setConfig, true, false},
        {"dbms.listConfig", listConfig, false, false},
        {"dbms.getConfig", getConfig, false, false},
        {"algo.shortestPath", shortestPath, false, false},
        {"dbms.createLabelIndex", createLabelIndex, false, true},
        {"dbms.dropLabelIndex", dropLabelIndex, false, true},
        {"db.index.vector.queryNodes", vectorQueryNodes, false, false},
        {"db.index.vector.train", vectorTrain, true, false},
        {"dbms.showStats", showStats, false, false},
        {"dbms.resetStats", resetStats, true, false},
        {"gds.graph.project", graphProject, false, false},
        {"gds.graph.drop", graphDrop, false, false},
        {"gds.shortestPath.dijkstra.stream", dijkstra, false, false},
        {"gds.pageRank.stream", pageRank, false, false},
        {"gds.wcc.stream", wcc, false, false},
        {"gds.betweenness.stream", betweenness, false, false},
        {"gds.closeness.stream", closeness, false, false},
    };
    return catalogue;
}

// Copies the table into the registry it is given. It must not fetch the registry through
// ProcedureRegistry::instance(), because instance() calls it while initialising its own static,
// and entering that initialisation again from the same thread is undefined behaviour.
void registerBuiltinProcedures(planner::ProcedureRegistry& registry) {
    for (const CatalogueEntry& entry : builtinProcedures()) {
        registry.registerProcedure(entry.name, entry.factory, entry.mutatesData, entry.mutatesSchema);
    }
}

}  // namespace graph::query::procedures

namespace graph::query::planner {

// Defined beside the catalogue it is filled from, so that the registry's
// folder needs nothing of the procedures built on it.
ProcedureRegistry& ProcedureRegistry::instance() {
    // A failed construction leaves the static unset, so the next call retries.
    static ProcedureRegistry registry;
    // Filled once; a failed fill leaves the flag unset and is tried again.
    static const bool filled = (procedures::registerBuiltinProcedures(registry), true);
    (void)filled;
    // The language runs each static's initialisation once and makes other threads wait for it, so
    // a caller that gets here sees the registry already filled.
    return registry;
}

}  // namespace graph::query::planner
