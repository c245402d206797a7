#pragma once

#include <memory>

namespace graph::query::indexes {

class EntityTypeIndexManager;
class VectorIndexManager;

// The indexes a back-fill writes into, as the index manager hands them to
// its builder: the builder sees no more of the manager than this.
class IndexBuildTargets {
public:
    virtual ~IndexBuildTargets() = default;

    virtual std::shared_ptr<EntityTypeIndexManager> getNodeIndexManager() const = 0;
    virtual std::shared_ptr<EntityTypeIndexManager> getEdgeIndexManager() const = 0;
    virtual std::shared_ptr<VectorIndexManager> getVectorIndexManager() const = 0;
};

}  // namespace graph::query::indexes
