// EXISTS, pattern comprehensions and shortest paths: the visits that read
// the stored graph.
#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "query/execution/record.hpp"
#include "query/expressions/basic_expressions.hpp"
#include "query/expressions/evaluation_context.hpp"
#include "query/expressions/expression_evaluator.hpp"
#include "query/expressions/expression_exceptions.hpp"
#include "query/expressions/list_expressions.hpp"
#include "query/expressions/pattern_expressions.hpp"
#include "query/query_context.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/relationship_traversal.hpp"

namespace graph::query::expressions {

namespace {

std::vector<Edge> candidateEdges(const traversal::RelationshipTraversal& traversal, int64_t nodeId,
                                 PatternDirection direction) {
    switch (direction) {
        case PatternDirection::OUTGOING: return traversal.getOutgoingEdges(nodeId);
        case PatternDirection::INCOMING: return traversal.getIncomingEdges(nodeId);
        default: return traversal.getAllConnectedEdges(nodeId);
    }
}

int64_t farNode(const Edge& edge, int64_t from) {
    return edge.getSourceNodeId() == from ? edge.getTargetNodeId() : edge.getSourceNodeId();
}

// A written name as its token, looked up once per evaluation; a read never
// creates a token. Empty name: no test. A name that has no token matches
// nothing.
struct TokenTest {
    TokenTest(const storage::DataManager& dataManager, const std::string& name)
        : written(!name.empty()), token(written ? dataManager.resolveTokenId(name) : 0) {}

    bool impossible() const { return written && token == 0; }

    bool written;
    int64_t token;
};

// The node a pattern starts from: a loop variable holding a node (x IN
// nodes(p), x IN collect(n)) first, as a bare name reads it, else the row's.
std::optional<int64_t> startNodeId(const EvaluationContext& context, const std::string& name) {
    if (const PropertyValue* local = context.findVariable(name)) {
        if (local->isEntity() && local->get<EntityReference>().isNode()) return local->get<EntityReference>().getId();
    }
    if (const Node* node = context.getRecord().findNode(name)) return node->getId();
    return std::nullopt;
}

// One hop from the node bound to sourceVariable, as EXISTS and pattern
// comprehensions describe it. The far node must carry targetLabel among any
// of its labels, and when the row already binds targetVariable to a node
// (edgeVariable to a relationship) it must be that node (relationship).
// Under BOTH a loop edge is one match, though both chains list it.
class OneHopPattern {
public:
    OneHopPattern(const EvaluationContext& context, const std::string& sourceVariable,
                  const std::string& relationshipType, const std::string& targetLabel,
                  const std::string& targetVariable, PatternDirection direction,
                  const std::string& edgeVariable = std::string())
        : dataManager_(*context.getDataManager()),
          direction_(direction),
          type_(dataManager_, relationshipType),
          label_(dataManager_, targetLabel) {
        const execution::Record& record = context.getRecord();
        sourceId_ = startNodeId(context, sourceVariable);
        if (!targetVariable.empty()) {
            if (const Node* bound = record.findNode(targetVariable)) boundTargetId_ = bound->getId();
        }
        if (!edgeVariable.empty()) {
            if (const Edge* bound = record.findEdge(edgeVariable)) boundEdgeId_ = bound->getId();
        }
    }

    // Calls visit(far node id, edge) for each match in candidate order until
    // it returns true; returns whether one did.
    template <class Visit>
    bool forEachMatch(Visit&& visit) const {
        if (!sourceId_ || type_.impossible() || label_.impossible()) return false;
        const traversal::RelationshipTraversal traversal(dataManager_.shared_from_this());
        std::vector<int64_t> loopsTaken;
        for (const Edge& edge : candidateEdges(traversal, *sourceId_, direction_)) {
            checkThreadGuard();
            if (type_.written && edge.getTypeId() != type_.token) continue;
            if (boundEdgeId_ && *boundEdgeId_ != edge.getId()) continue;
            const int64_t target = farNode(edge, *sourceId_);
            if (boundTargetId_ && *boundTargetId_ != target) continue;
            if (label_.written && !dataManager_.getNode(target).hasLabelId(label_.token)) continue;
            if (target == *sourceId_ && direction_ != PatternDirection::OUTGOING &&
                direction_ != PatternDirection::INCOMING) {
                if (std::find(loopsTaken.begin(), loopsTaken.end(), edge.getId()) != loopsTaken.end()) continue;
                loopsTaken.push_back(edge.getId());
            }
            if (visit(target, edge)) return true;
        }
        return false;
    }

private:
    storage::DataManager& dataManager_;
    PatternDirection direction_;
    TokenTest type_;
    TokenTest label_;
    std::optional<int64_t> sourceId_;
    std::optional<int64_t> boundTargetId_;
    std::optional<int64_t> boundEdgeId_;
};

// Evaluates a pattern's predicate and projection with the far node bound to
// the target variable as a node with its stored properties, in a copy of
// the row. Parameters and the enclosing loop variables stay visible; a loop
// variable named like the target is hidden while the node is bound.
class TargetScope {
public:
    TargetScope(const EvaluationContext& outer, const std::string& targetVariable,
                const std::string& edgeVariable = std::string())
        : targetVariable_(targetVariable),
          edgeVariable_(edgeVariable),
          row_(outer.getRecord()),
          context_(makeContext(outer)),
          evaluator_(*context_) {
        for (const auto& [name, value] : outer.getLocalScope()) {
            if (name != targetVariable_ && name != edgeVariable_) context_->setVariable(name, value);
        }
    }

    void bind(int64_t nodeId, const Edge& edge) {
        storage::DataManager& dataManager = *context_->getDataManager();
        if (!edgeVariable_.empty()) {
            Edge bound = edge;
            bound.setProperties(dataManager.getEdgeProperties(edge));
            row_.setEdge(edgeVariable_, std::move(bound));
        }
        if (targetVariable_.empty()) return;
        Node node = dataManager.getNode(nodeId);
        node.setProperties(dataManager.getNodeProperties(nodeId));
        row_.setNode(targetVariable_, node);
    }

    PropertyValue evaluate(const Expression* expression) { return evaluator_.evaluate(expression); }

private:
    std::unique_ptr<EvaluationContext> makeContext(const EvaluationContext& outer) const {
        if (outer.getParameters()) {
            return std::make_unique<EvaluationContext>(row_, outer.getDataManager(), *outer.getParameters());
        }
        return std::make_unique<EvaluationContext>(row_, outer.getDataManager());
    }

    std::string targetVariable_;
    std::string edgeVariable_;
    execution::Record row_;
    std::unique_ptr<EvaluationContext> context_;
    ExpressionEvaluator evaluator_;
};

}  // namespace

void ExpressionEvaluator::visit(const ExistsExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    if (!context_.getDataManager()) {
        throw ExpressionEvaluationException("EXISTS pattern expressions require a DataManager in the evaluation context");
    }
    const OneHopPattern pattern(context_, expression->getSourceVariable(), expression->getRelationshipType(),
                                expression->getTargetLabel(), expression->getTargetVariable(),
                                expression->getDirection());
    const Expression* where = expression->getWhereExpression();
    if (!where) {
        result_ = PropertyValue(pattern.forEachMatch([](int64_t, const Edge&) { return true; }));
        return;
    }
    TargetScope scope(context_, expression->getTargetVariable());
    result_ = PropertyValue(pattern.forEachMatch([&](int64_t target, const Edge& edge) {
        scope.bind(target, edge);
        return EvaluationContext::toBoolean(scope.evaluate(where));
    }));
}

void ExpressionEvaluator::visit(const PatternComprehensionExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    if (!context_.getDataManager()) {
        throw ExpressionEvaluationException("Pattern comprehensions require DataManager access for graph traversal");
    }
    const OneHopPattern pattern(context_, expression->getSourceVariable(), expression->getRelationshipType(),
                                expression->getTargetLabel(), expression->getTargetVariable(),
                                expression->getDirection(), expression->getRelationshipVariable());
    const Expression* where = expression->getWhereExpression();
    const Expression* projection = expression->getProjectionExpression();
    PropertyValue::List collected;
    std::optional<TargetScope> scope;
    if (where || projection) {
        scope.emplace(context_, expression->getTargetVariable(), expression->getRelationshipVariable());
    }
    pattern.forEachMatch([&](int64_t target, const Edge& edge) {
        if (scope) scope->bind(target, edge);
        if (where) {
            const PropertyValue keep = scope->evaluate(where);
            if (!keep.holds<bool>() || !keep.get<bool>()) return false;
        }
        collected.push_back(projection ? scope->evaluate(projection) : PropertyValue(target));
        return false;
    });
    result_ = PropertyValue(std::move(collected));
}

std::optional<int64_t> ExpressionEvaluator::matchCountOnly(const PatternComprehensionExpression* expression) const {
    if (expression->getWhereExpression() != nullptr || !context_.getDataManager()) return std::nullopt;
    if (const Expression* projection = expression->getProjectionExpression()) {
        const ExpressionType kind = projection->getExpressionType();
        if (kind != ExpressionType::LITERAL) {
            if (kind != ExpressionType::VARIABLE && kind != ExpressionType::PROPERTY_ACCESS) return std::nullopt;
            const std::string& name = static_cast<const VariableReferenceExpression*>(projection)->getVariableName();
            const bool own = (!expression->getTargetVariable().empty() && name == expression->getTargetVariable()) ||
                             (!expression->getRelationshipVariable().empty() &&
                              name == expression->getRelationshipVariable());
            if (!own) return std::nullopt;
        }
    }
    const OneHopPattern pattern(context_, expression->getSourceVariable(), expression->getRelationshipType(),
                                expression->getTargetLabel(), expression->getTargetVariable(),
                                expression->getDirection(), expression->getRelationshipVariable());
    int64_t matches = 0;
    pattern.forEachMatch([&](int64_t, const Edge&) {
        ++matches;
        return false;
    });
    return matches;
}

// --- Shortest paths ----------------------------------------------------------

namespace {

// Breadth-first search over states (node, hops taken, counted up to the
// minimum): each state is expanded once, so the work is linear in the edges
// (times the minimum when one above 1 is written). Every state keeps all
// its predecessors on a shortest route, each with the relationship followed
// and its position among the candidates, which orders the paths as the
// search met them.
class ShortestPathSearch {
public:
    ShortestPathSearch(storage::DataManager& dataManager, const ShortestPathExpression& expression)
        : traversal_(dataManager.shared_from_this()),
          expression_(expression),
          type_(dataManager, expression.relationshipType),
          levelCap_(expression.minHops > 1 ? expression.minHops : 0),
          maxHops_(std::max(expression.maxHops, 0)) {}

    // The paths, shortest first in search order; empty when none.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> run(int64_t start, int64_t end) {
        std::vector<std::vector<std::pair<int64_t, int64_t>>> paths;
        if (type_.impossible() && !(start == end && levelCap_ == 0)) return paths;
        if (levelCap_ > maxHops_) return paths;
        stateOf(start, 0, 0);
        std::optional<uint32_t> target;
        if (start == end && levelCap_ == 0) target = 0;
        for (uint32_t i = 0; i < states_.size() && !target; ++i) {
            // Finish the level before the target's: its predecessors are all
            // recorded then.
            const State& at = states_[i];
            const struct {
                int64_t node;
                int32_t level;
                int32_t depth;
            } current{at.node, at.level, at.depth};  // states_ grows below
            if (current.depth >= maxHops_) break;
            const std::vector<Edge> edges = candidateEdges(traversal_, current.node, expression_.direction);
            checkThreadGuard(guardWork(edges.size()));
            for (uint32_t rank = 0; rank < edges.size(); ++rank) {
                const Edge& edge = edges[rank];
                if (type_.written && edge.getTypeId() != type_.token) continue;
                const int32_t level = std::min(current.level + 1, levelCap_);
                const uint32_t next = stateOf(farNode(edge, current.node), level, current.depth + 1);
                State& reached = states_[next];
                if (reached.depth != current.depth + 1) continue;
                addPredecessor(reached, Predecessor{i, edge.getId(), rank});
                if (reached.node == end && reached.level == levelCap_) foundAt_ = next;
            }
            if (foundAt_ && (i + 1 == states_.size() || states_[i + 1].depth != current.depth ||
                             (!expression_.allShortestPaths && levelCap_ == 0))) {
                target = foundAt_;
            }
        }
        if (!target) target = foundAt_;
        if (!target) return paths;
        if (!expression_.allShortestPaths && levelCap_ == 0) {
            paths.push_back(firstPath(*target));
            return paths;
        }
        collectPaths(*target, paths);
        if (!expression_.allShortestPaths && paths.size() > 1) paths.resize(1);
        return paths;
    }

private:
    struct Predecessor {
        uint32_t from;
        int64_t edgeId;
        uint32_t rank;
    };
    struct State {
        int64_t node;
        int32_t level;
        int32_t depth;
        std::vector<Predecessor> predecessors;
    };
    struct Key {
        int64_t node;
        int32_t level;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<int64_t>()(k.node) ^ (static_cast<size_t>(k.level) * 0x9e3779b97f4a7c15ULL);
        }
    };
    // (node id, edge id that led to it; 0 for the first node)
    using Path = std::vector<std::pair<int64_t, int64_t>>;

    uint32_t stateOf(int64_t node, int32_t level, int32_t depth) {
        auto [it, inserted] = index_.try_emplace(Key{node, level}, static_cast<uint32_t>(states_.size()));
        if (inserted) states_.push_back(State{node, level, depth, {}});
        return it->second;
    }

    // A self-loop is a candidate twice under BOTH; it is one relationship.
    static void addPredecessor(State& state, const Predecessor& p) {
        for (const auto& existing : state.predecessors) {
            if (existing.from == p.from && existing.edgeId == p.edgeId) return;
        }
        state.predecessors.push_back(p);
    }

    Path firstPath(uint32_t target) const {
        Path reversed;
        uint32_t at = target;
        while (!states_[at].predecessors.empty()) {
            const Predecessor& p = states_[at].predecessors.front();
            reversed.emplace_back(states_[at].node, p.edgeId);
            at = p.from;
        }
        reversed.emplace_back(states_[at].node, 0);
        return Path(reversed.rbegin(), reversed.rend());
    }

    // Every route to target, in the order the search met them, without
    // routes that use one relationship twice (only possible with a minimum
    // above 1).
    void collectPaths(uint32_t target, std::vector<Path>& paths) const {
        std::vector<std::pair<std::vector<uint32_t>, Path>> found;
        Path reversed;
        std::vector<uint32_t> ranks;
        walkBack(target, reversed, ranks, found);
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [order, path] : found) paths.push_back(std::move(path));
    }

    void walkBack(uint32_t at, Path& reversed, std::vector<uint32_t>& ranks,
                  std::vector<std::pair<std::vector<uint32_t>, Path>>& found) const {
        const State& state = states_[at];
        if (state.predecessors.empty()) {
            reversed.emplace_back(state.node, 0);
            Path path(reversed.rbegin(), reversed.rend());
            reversed.pop_back();
            std::vector<int64_t> edges;
            for (const auto& step : path) {
                if (step.second != 0) edges.push_back(step.second);
            }
            std::sort(edges.begin(), edges.end());
            if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return;
            found.emplace_back(std::vector<uint32_t>(ranks.rbegin(), ranks.rend()), std::move(path));
            return;
        }
        for (const Predecessor& p : state.predecessors) {
            reversed.emplace_back(state.node, p.edgeId);
            ranks.push_back(p.rank);
            walkBack(p.from, reversed, ranks, found);
            ranks.pop_back();
            reversed.pop_back();
        }
    }

    traversal::RelationshipTraversal traversal_;
    const ShortestPathExpression& expression_;
    TokenTest type_;
    int32_t levelCap_;
    int32_t maxHops_;
    std::vector<State> states_;  // in discovery order: also the queue
    std::unordered_map<Key, uint32_t, KeyHash> index_;
    std::optional<uint32_t> foundAt_;
};

PropertyValue entityMap(const char* type, int64_t id, const PropertyMap& properties) {
    PropertyValue::Map map;
    map.emplace("_type", PropertyValue(type));
    map.emplace("_id", PropertyValue(id));
    for (const auto& [key, value] : properties) map.insert_or_assign(key, value);
    return PropertyValue(std::move(map));
}

// Node map, relationship map, node map, ...: the relationships are the ones
// the search followed.
PropertyValue pathValue(const storage::DataManager& dataManager, const std::vector<std::pair<int64_t, int64_t>>& path) {
    PropertyValue::List list;
    list.reserve(path.size() * 2);
    for (const auto& [node, edge] : path) {
        if (edge != 0) list.push_back(entityMap("relationship", edge, dataManager.getEdgeProperties(edge)));
        list.push_back(entityMap("node", node, dataManager.getNodeProperties(node)));
    }
    return PropertyValue(std::move(list));
}

}  // namespace

void ExpressionEvaluator::visit(const ShortestPathExpression* expression) {
    if (!expression) {
        result_ = PropertyValue();
        return;
    }
    storage::DataManager* dataManager = context_.getDataManager();
    if (!dataManager) throw ExpressionEvaluationException("shortestPath requires a DataManager in the evaluation context");
    const execution::Record& record = context_.getRecord();
    const Node* start = record.findNode(expression->startVariable);
    const Node* end = record.findNode(expression->endVariable);
    if (!start || !end) {
        result_ = PropertyValue();
        return;
    }
    ShortestPathSearch search(*dataManager, *expression);
    const auto paths = search.run(start->getId(), end->getId());
    if (paths.empty()) {
        result_ = PropertyValue();
        return;
    }
    if (!expression->allShortestPaths) {
        result_ = pathValue(*dataManager, paths.front());
        return;
    }
    PropertyValue::List all;
    all.reserve(paths.size());
    for (const auto& path : paths) all.push_back(pathValue(*dataManager, path));
    result_ = PropertyValue(std::move(all));
}

}  // namespace graph::query::expressions
