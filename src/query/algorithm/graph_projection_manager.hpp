#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace graph::query::algorithm {

class GraphProjection;

// The named projections of one query planner. Names are exact byte strings.
// The manager shares each projection with the algorithms running on it, so a
// drop during a run frees the projection only when that run lets go.
class GraphProjectionManager {
public:
    // Throws std::runtime_error "Graph projection '<name>' not found".
    std::shared_ptr<GraphProjection> getProjection(const std::string& name) const;
    // Throws std::runtime_error "Graph projection '<name>' already exists" and
    // keeps the registered one.
    void addProjection(const std::string& name, std::shared_ptr<GraphProjection> projection);
    // Throws std::runtime_error "Graph projection '<name>' not found".
    void dropProjection(const std::string& name);

private:
    // Held for one lookup, insertion or removal; never while a projection is
    // built or an algorithm runs.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<GraphProjection>> projections_;
};

}  // namespace graph::query::algorithm
