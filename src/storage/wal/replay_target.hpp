#pragma once

#include <memory>

namespace graph::storage {
class RecordReader;
}

namespace graph::storage::wal {

// What a replay of the log needs of the storage it writes into, which lies
// above the log: the data manager implements it. The replay writes slots
// through the storage writer; before, it checks that nothing is pending,
// and after, it drops what open read from the file before the replay.
class ReplayTarget {
public:
    virtual ~ReplayTarget() = default;

    // Whether changes wait for a save: they would be saved over the
    // replayed images later.
    virtual bool hasUnsavedChanges() const = 0;
    // Places the ids of replayed records in their segments.
    virtual const std::shared_ptr<RecordReader>& getRecordReader() const = 0;
    // Empties the page cache.
    virtual void clearCache() const = 0;
    // The state key map is read again from the state records.
    virtual void reloadStateKeys() const = 0;
};

}  // namespace graph::storage::wal
