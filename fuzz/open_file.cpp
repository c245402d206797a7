// Opens arbitrary bytes as a database file: header, chains, slots. The open
// may refuse the file only with std::runtime_error, and a refused file keeps
// every byte; once open, every read by id, range read, integrity check and
// close must end cleanly too. An open bounded by the file's size ends fast:
// run with -timeout=2. Damage reports are noisy: run with -close_fd_mask=3.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "storage/file/integrity_checker.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_managers.hpp"

namespace {

const std::string& fuzzPath() {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qav-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern + "/fuzz.db";
    }();
    return path;
}

void exercise(graph::storage::FileStorage& storage) {
    auto dm = storage.getDataManager();
    for (int64_t id = 1; id <= 4; ++id) {
        (void)dm->getNode(id);
        (void)dm->getEdge(id);
        (void)dm->getProperty(id);
        (void)dm->getBlob(id);
        (void)dm->getIndex(id);
        (void)dm->getState(id);
    }
    (void)dm->getNodesInRange(1, 600, 50);
    (void)storage.verifyIntegrity();
    graph::Node node(0, 1);
    dm->getNodeManager()->add(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses whether the magic and version are forced right,
    // so most runs get past the header into the chains and slots.
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        if (bytes.size() < 128) bytes.resize(128, '\0');
        bytes.replace(0, 8, "<QAV-DB>");
        bytes[104] = 3;
        bytes[105] = bytes[106] = bytes[107] = 0;
    }
    const std::string& path = fuzzPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    try {
        graph::storage::FileStorage storage(path, 16, graph::storage::OpenMode::OPEN_EXISTING);
        try {
            storage.open();
        } catch (const std::runtime_error&) {
            std::ifstream in(path, std::ios::binary);
            const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (after != bytes) {
                std::fprintf(stderr, "a refused open changed the file (%zu bytes, now %zu)\n", bytes.size(),
                             after.size());
                std::abort();
            }
            throw;
        }
        try {
            exercise(storage);
        } catch (const std::runtime_error&) {
        }
        try {
            storage.close();
        } catch (const std::runtime_error&) {
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
