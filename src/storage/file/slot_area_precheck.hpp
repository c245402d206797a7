#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/entity_type.hpp"
#include "storage/file/segment_tracker.hpp"

namespace graph::storage {

// Checks the slot areas of an open file against their segment checksums
// ahead of need, on a few threads of its own, so that the first statements
// after an open do not pay for the checks of the segments they reach.
//
// The segments go kind by kind: node, edge, property and index first (what
// statements reach first), then blob and state; each kind in file order
// from its last segment back. Where a read had to check a segment itself,
// the threads turn there first and go on up the file from it a few
// segments a claim, for a bounded stretch, so that a scan finds the
// segments ahead of it checked and a kind that statements reach comes
// before one they do not. Only a
// segment whose bytes all lie in the system's page cache is checked, so a
// file larger than memory is not read from disk at every open; the others
// are left to the reads, which check a segment the first time they reach
// it. A read that comes before the thread checks the segment itself; both
// may check it at once, to the same end.
//
// Why the sweep goes from the end back: touching a cached page can start
// the kernel's read-ahead of the stretch after it, and a walk upwards would
// find that stretch cached next and so read on through the file. A scan in
// id order meets the sweep instead of following it; the threads that go up
// ahead of a read stop after a few megabytes until a read asks again.
//
// Nothing is copied: the checks read the file's read-only mapping. A
// segment whose slots do not match its checksum is logged and left
// unchecked, so the first read that reaches it raises the corruption error.
class SlotAreaPrecheck {
public:
    // The bytes [offset, offset + length) of the file as mapped, or null.
    using FileView = std::function<const uint8_t*(uint64_t offset, uint64_t length)>;

    // What the checks of the current run came to so far.
    struct Counts {
        uint64_t checked = 0;     // matched their checksum
        uint64_t uncached = 0;    // not all in the page cache, or not mapped
        uint64_t mismatched = 0;  // logged, left to the reads
    };

    // fd: a descriptor of the file, open while the checks run (or -1), to
    // ask the page cache what it holds.
    SlotAreaPrecheck(std::shared_ptr<SegmentTracker> tracker, FileView view, int fd = -1);
    // Stops the checks.
    ~SlotAreaPrecheck();
    SlotAreaPrecheck(const SlotAreaPrecheck&) = delete;
    SlotAreaPrecheck& operator=(const SlotAreaPrecheck&) = delete;

    // The threads a run asked for `wanted` uses: never more than the
    // hardware's threads.
    static size_t threadsFor(size_t wanted);

    // Stops a running run, then goes through the file again on
    // threadsFor(threads) threads (none for 0), skipping what is checked.
    void start(size_t threads);
    // Returns once every thread has ended; each ends after the segment in hand.
    void stop();
    // Returns once the run has gone through the file or was stopped.
    void waitUntilDone();
    Counts counts() const;

private:
    void run();
    // The next segments to check in the run's order, up to max of them
    // within 2 MiB of the first (so that threads seldom share a page
    // table); 0 when none is left or the run stops.
    size_t claim(SegmentTracker::PrecheckTarget* out, size_t max);
    // The same from where the reads asked for checks; 0 when none asks.
    size_t claimFollowing_locked(SegmentTracker::PrecheckTarget* out, size_t max);
    void checkSegments(const SegmentTracker::PrecheckTarget* targets, size_t count);
    // After a mismatch: checks again a few times, a moment apart, and
    // reports damage that stands.
    void recheck(const SegmentTracker::PrecheckTarget& target, const uint8_t* slotArea);
    // Waits a moment before a check is tried again; false when the run stops.
    bool pause();

    std::shared_ptr<SegmentTracker> tracker_;
    FileView view_;
    int fd_ = -1;

    std::mutex controlMutex_;  // guards workers_: one start or stop at a time
    std::vector<std::thread> workers_;

    mutable std::mutex mutex_;  // guards the fields below; taken before the tracker's lock
    std::condition_variable changed_;
    std::atomic<bool> stopping_{false};  // written under mutex_
    size_t running_ = 0;  // threads of the run not yet ended
    size_t kind_ = 0;     // position in the order of kinds
    uint64_t cursor_ = 0;  // the lowest segment of that kind looked at
    // Per kind, the highest segment looked at on the way up from where a
    // read checked one itself; 0 for none.
    std::array<uint64_t, kEntityTypeCount> follow_{};
    std::array<size_t, kEntityTypeCount> followLeft_{};  // segments still to take on that way
    size_t nextFollow_ = 0;  // the kind whose turn it is to be followed

    std::atomic<uint64_t> checked_{0};
    std::atomic<uint64_t> uncached_{0};
    std::atomic<uint64_t> mismatched_{0};
};

}  // namespace graph::storage
