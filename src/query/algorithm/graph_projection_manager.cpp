/*
 * Registers, finds and drops shared graph projections by name in one map, taking the same mutex
 * for each access; an unknown name, or a taken one when adding, throws and leaves the map
 * unchanged.
 */
#include "query/algorithm/graph_projection_manager.hpp"

#include <stdexcept>
#include <utility>

#include "query/algorithm/graph_projection.hpp"

namespace graph::query::algorithm {

namespace {

std::runtime_error notFound(const std::string& name) {
    return std::runtime_error("Graph projection '" + name + "' not found");
}

}  // namespace

std::shared_ptr<GraphProjection> GraphProjectionManager::getProjection(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = projections_.find(name);
    if (it == projections_.end()) throw notFound(name);
    return it->second;
}

void GraphProjectionManager::addProjection(const std::string& name, std::shared_ptr<GraphProjection> projection) {
    std::lock_guard lock(mutex_);
    if (projections_.contains(name)) throw std::runtime_error("Graph projection '" + name + "' already exists");
    projections_.emplace(name, std::move(projection));
}

void GraphProjectionManager::dropProjection(const std::string& name) {
    std::shared_ptr<GraphProjection> released;
    {
        std::lock_guard lock(mutex_);
        auto it = projections_.find(name);
        if (it == projections_.end()) throw notFound(name);
        // Moved out first, so the erase destroys only an empty pointer. The last reference, if
        // this is it, goes with released, which is declared outside the lock's scope and so
        // outlives the lock.
        released = std::move(it->second);
        projections_.erase(it);
    }
    // A projection freed here is freed outside the lock.
}

}  // namespace graph::query::algorithm
