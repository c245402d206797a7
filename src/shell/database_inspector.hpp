#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/entity_type.hpp"
#include "core/property_value.hpp"

namespace graph::storage {

struct FileHeader;
class DataManager;
class StorageIO;

// Prints what the storage of an open database holds, for the shell's debug
// command: the file header, one segment ("page") of any of the six segment
// chains, and the records and properties under one system-state key.
//
// Segment headers and slots are read from the file as the last save wrote
// them, through the storage's positional reads: the storage's own stream
// and its position are left alone. Label names and node and edge properties
// come from the data manager, pending changes included. Page n of a chain is
// the segment reached by following nextSegmentOffset n times from the
// chain head. Everything goes to standard output; nothing is written to the
// database and no lock is taken (the shell runs one command at a time).
class DatabaseInspector {
public:
    DatabaseInspector(const FileHeader& header, std::shared_ptr<StorageIO> io, DataManager& dataManager);

    // File offset of the page-th segment of the chain starting at
    // startOffset; 0 when there is none or a header on the way cannot be read.
    uint64_t navigateToSegment(uint64_t startOffset, uint32_t page) const;

    void inspectSummary() const;
    // Record readers' and the data manager's exceptions propagate; the
    // table is printed only once every slot has been read.
    void inspectNodeSegments(uint32_t page) const;
    void inspectEdgeSegments(uint32_t page) const;
    void inspectPropertySegments(uint32_t page) const;
    void inspectBlobSegments(uint32_t page) const;
    void inspectIndexSegments(uint32_t page) const;
    void inspectStateSegments(uint32_t page) const;
    void inspectStateData(const std::string& key) const;

    // "{k:v, ...}" in the map's order, cut with "..." once more than 50
    // characters are written; never inside an entry.
    static std::string formatPropertiesCompact(const PropertyMap& properties);

private:
    void inspectSegments(EntityType kind, uint32_t page) const;
    // The cells after "Slot" of a slot whose activity bit is set.
    std::vector<std::string> activeRow(EntityType kind, const char* slot) const;
    std::string labelText(int64_t token) const;

    const FileHeader& header_;
    std::shared_ptr<StorageIO> io_;
    DataManager& dataManager_;
};

}  // namespace graph::storage
