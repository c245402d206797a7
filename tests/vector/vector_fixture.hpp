#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/blob.hpp"
#include "index/index_manager_fixture.hpp"
#include "storage/graph/entity_managers.hpp"
#include "vector/vector_index_registry.hpp"

namespace graph::test {

// A fresh database with its index manager, as the engine starts them, and
// a registry over its stores.
class VectorStoreTest : public IndexManagerTest {
protected:
    std::shared_ptr<vector::VectorIndexRegistry> registry(const std::string& name) const {
        return std::make_shared<vector::VectorIndexRegistry>(db->getStorage()->getDataManager(),
                                                             db->getStorage()->getSystemStateManager(), name);
    }
    std::string chain(int64_t head) const { return dm().getBlobManager()->readBlobChain(head); }
    int64_t rawChain(const std::string& bytes) const {
        return dm().getBlobManager()->createBlobChain(0, 0, bytes).front().getId();
    }
};

// Seeded vectors with components uniform in [-1, 1].
inline std::vector<std::vector<float>> seededVectors(size_t count, size_t dim, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<float>> out(count, std::vector<float>(dim));
    for (auto& v : out)
        for (float& x : v) x = u(g);
    return out;
}

} // namespace graph::test
