// Cost of giving a kind new segments and of writing changed segment headers,
// the two file-container steps every save that grows the file goes through.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/file/file_header.hpp"
#include "storage/file/file_header_manager.hpp"
#include "storage/file/segment_allocator.hpp"
#include "storage/file/segment_tracker.hpp"
#include "storage/file/storage_io.hpp"

namespace {

using namespace graph::storage;

// A new database file in its own temporary directory with the storage's
// three handles; everything goes when it does.
class ScratchFile {
public:
    ScratchFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qav-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Cannot create a temporary directory.");
        dir_ = pattern;
        const std::string path = (dir_ / "bench.db").string();
        stream_ = std::make_shared<std::fstream>(path, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
        headerManager = std::make_shared<FileHeaderManager>(stream_, header_);
        headerManager->initializeFileHeader();
        writeFd_ = ::open(path.c_str(), O_RDWR);
        readFd_ = ::open(path.c_str(), O_RDONLY);
        io = std::make_shared<StorageIO>(stream_, writeFd_, readFd_);
        tracker = std::make_shared<SegmentTracker>(io, header_);
        allocator = std::make_shared<SegmentAllocator>(io, tracker, headerManager);
    }
    ~ScratchFile() {
        allocator.reset();
        tracker.reset();
        io.reset();
        ::close(writeFd_);
        ::close(readFd_);
        stream_->close();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::shared_ptr<FileHeaderManager> headerManager;
    std::shared_ptr<StorageIO> io;
    std::shared_ptr<SegmentTracker> tracker;
    std::shared_ptr<SegmentAllocator> allocator;

private:
    std::filesystem::path dir_;
    FileHeader header_;
    std::shared_ptr<std::fstream> stream_;
    int writeFd_ = -1;
    int readFd_ = -1;
};

// Appending segments to a growing chain: zero fill, header write, linking.
void BM_AllocateAppendedSegments(benchmark::State& state) {
    const int perRound = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_unique<ScratchFile>();
        state.ResumeTiming();
        for (int i = 0; i < perRound; ++i) benchmark::DoNotOptimize(file->allocator->allocateSegment(0, 512));
        state.PauseTiming();
        file.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * perRound);
}
BENCHMARK(BM_AllocateAppendedSegments)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// Reusing freed segments: no file growth, only header writes and linking.
void BM_AllocateReusedSegments(benchmark::State& state) {
    const int perRound = static_cast<int>(state.range(0));
    ScratchFile file;
    std::vector<uint64_t> offsets;
    for (int i = 0; i < perRound; ++i) offsets.push_back(file.allocator->allocateSegment(1, 512));
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t offset : offsets) file.allocator->deallocateSegment(offset);
        offsets.clear();
        state.ResumeTiming();
        for (int i = 0; i < perRound; ++i) offsets.push_back(file.allocator->allocateSegment(1, 512));
    }
    state.SetItemsProcessed(state.iterations() * perRound);
}
BENCHMARK(BM_AllocateReusedSegments)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// Writing n changed headers, with the writer's pending checksums (arg 1 = 1)
// or re-reading every 128 KiB slot area for its checksum (arg 1 = 0).
void BM_FlushDirtyHeaders(benchmark::State& state) {
    const int segments = static_cast<int>(state.range(0));
    const bool pending = state.range(1) != 0;
    ScratchFile file;
    std::vector<uint64_t> offsets;
    for (int i = 0; i < segments; ++i) offsets.push_back(file.allocator->allocateSegment(2, 512));
    file.tracker->flushDirtySegments();
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (uint64_t offset : offsets) {
            file.tracker->setEntityActive(offset, round % 512, (round / 512) % 2 == 0);
            if (pending) file.tracker->setPendingCrc(offset, round);
        }
        state.ResumeTiming();
        file.tracker->flushDirtySegments();
    }
    state.SetItemsProcessed(state.iterations() * segments);
}
BENCHMARK(BM_FlushDirtyHeaders)
    ->ArgsProduct({{1, 16, 128}, {0, 1}})
    ->ArgNames({"segments", "pending"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
