#pragma once

namespace graph::query::indexes {

// Marks, per thread, that an index lock is held. While one is,
// the index manager lets no automatic flush run on the thread: the flush
// would save a half-changed tree and, through onStorageFlush, wait for the
// very lock this thread holds.
class IndexWriteScope {
public:
    IndexWriteScope() { ++depth_; }
    ~IndexWriteScope() { --depth_; }
    IndexWriteScope(const IndexWriteScope&) = delete;
    IndexWriteScope& operator=(const IndexWriteScope&) = delete;

    static bool active() { return depth_ > 0; }

private:
    static inline thread_local int depth_ = 0;
};

} // namespace graph::query::indexes
