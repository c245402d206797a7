/*
 * Prints the contents of a database file as text tables for debugging. The file header gives the
 * first segment of each entity kind; from there the code follows the chain to the requested page,
 * reads that segment's header and decodes the slots its bitmap marks as used. Headers and slots
 * come directly from the file through the shared StorageIO, while label names, node and edge
 * properties and state data are asked of the data manager. Everything goes to standard output, and
 * a missing page or state is reported there as a message.
 */
#include "shell/database_inspector.hpp"

#include <iostream>
#include <sstream>
#include <algorithm>

#include "core/blob.hpp"
#include "core/edge.hpp"
#include "core/index.hpp"
#include "core/node.hpp"
#include "core/property.hpp"
#include "core/state.hpp"
#include "shell/table_formatter.hpp"
#include "storage/file/database_file_layout.hpp"
#include "storage/file/file_header.hpp"
#include "storage/file/segment_header.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph::storage {

namespace {

namespace layout = DatabaseFileLayout;

// What distinguishes one kind's table from another's. The columns must agree in number and order
// with the cells activeRow returns after the ID and status, because they are matched by position
// alone.
struct KindInfo {
    const char* word;   // "Node segment page ..." and the heading
    const char* title;  // the table's title
    std::vector<std::string> columns;  // after Slot, ID and Status
};

const KindInfo& kindInfo(EntityType kind) {
    // Looked up by position, so the entries must stand in the order toIndex numbers the kinds. The
    // static is built on the first call, which keeps the returned reference valid afterwards.
    static const KindInfo infos[kEntityTypeCount] = {
        {"Node", "Nodes", {"Label", "Props", "Edges(Out/In)"}},
        {"Edge", "Edges", {"Label", "Src->Dst", "Props", "Link(P/N)"}},
        {"Property", "Properties", {"Owner EntityID", "Owner Type", "Content"}},
        {"Blob", "Blobs", {"Size", "EntityID", "Prev/Next"}},
        {"Index", "Indexes (B-Tree Nodes)", {"Type", "Level", "Entries", "Parent"}},
        {"State", "State Chain Blocks", {"Key", "Chunk Size", "Link(Prev/Next)"}},
    };
    return infos[toIndex(kind)];
}

// A segment header as the file holds it; zeros where nothing could be read.
SegmentHeader readSegmentHeader(const StorageIO& io, uint64_t offset, bool* complete = nullptr) {
    char buffer[layout::SEGMENT_HEADER_SIZE] = {};
    size_t got = 0;
    try {
        // A short read leaves the rest of the buffer zero, and an exception counts as nothing
        // read. Callers that must tell a real header from a partial one pass complete.
        got = io.readAt(offset, buffer, sizeof(buffer));
    } catch (const std::exception&) {
        got = 0;
    }
    if (complete) *complete = got == sizeof(buffer);
    return SegmentHeader::readFrom(buffer);
}

// slot must point to a full SLOT_SIZE bytes, which are copied into the stream. T has to be the
// record type of the slot's segment, as nothing here checks it.
template <class T>
T decodeSlot(const char* slot) {
    // The record readers work on streams; the slot image is one.
    std::istringstream in(std::string(slot, layout::SLOT_SIZE));
    return T::deserialize(in);
}

}  // namespace

DatabaseInspector::DatabaseInspector(const FileHeader& header, std::shared_ptr<StorageIO> io,
                                     DataManager& dataManager)
    : header_(header), io_(std::move(io)), dataManager_(dataManager) {}

// Pages count from 0, the head of the chain, and 0 as a result means there is no such page. With
// segments at 4096 and 8192, page 1 gives 8192, and page 2 reads the zero link of the second
// segment and gives 0. The walk takes at most page steps, so it ends even if damaged links form a
// circle.
uint64_t DatabaseInspector::navigateToSegment(uint64_t startOffset, uint32_t page) const {
    if (startOffset == 0 || page == 0) return startOffset;
    uint64_t offset = startOffset;
    for (uint32_t step = 0; step < page && offset != 0; ++step) {
        bool complete = false;
        const SegmentHeader header = readSegmentHeader(*io_, offset, &complete);
        // A partly read header has no dependable link, so the chain is treated as ending here.
        if (!complete) return 0;
        offset = header.nextSegmentOffset;
    }
    return offset;
}

void DatabaseInspector::inspectSummary() const {
    TableFormatter table(TableFormatter::BorderStyle::ASCII, 1);
    table.title = "Database Summary";
    for (const char* column : {"Type", "Head Offset", "Max ID", "Items/Seg"}) table.addColumn(column);
    // The explicit length matters: the magic is a fixed array that need not end in a null
    // character.
    table.addRow({"File Magic", std::string(header_.magic, sizeof(header_.magic)), "-", "-"});
    table.addRow({"Version", std::to_string(header_.version), "-", "-"});
    // Indexed together with chainHeads and maxIds, so the names must keep the same order as those
    // arrays.
    static const char* const kinds[kEntityTypeCount] = {"Nodes", "Edges", "Properties", "Blobs", "Indexes", "States"};
    for (size_t i = 0; i < kEntityTypeCount; ++i) {
        table.addRow({kinds[i], std::to_string(header_.chainHeads[i]), std::to_string(header_.maxIds[i]), "512"});
    }
    table.print(std::cout);
    std::cout << "\nUse 'debug <type> [page]' to inspect segments.\n";
}

// A token that resolves to an empty name is shown as having no label. Token 7 named Person gives
// "Person (ID:7)".
std::string DatabaseInspector::labelText(int64_t token) const {
    const std::string name = dataManager_.resolveTokenName(token);
    if (name.empty()) return "<No Label>";
    return name + " (ID:" + std::to_string(token) + ")";
}

// Builds the cells of a used slot from the ID onwards; the caller has already put the slot number
// in front. Node and edge properties are fetched from the data manager by the decoded ID, since
// they are not taken from the slot, whereas a Property record carries its values itself.
std::vector<std::string> DatabaseInspector::activeRow(EntityType kind, const char* slot) const {
    auto pair = [](int64_t a, const char* separator, int64_t b) {
        return std::to_string(a) + separator + std::to_string(b);
    };
    switch (kind) {
        case EntityType::Node: {
            const Node node = decodeSlot<Node>(slot);
            const auto labels = node.getLabelIds();
            // Only the first label is shown. Both tests guard front(), which is undefined on an
            // empty container, and a node without labels passes token 0 on.
            const int64_t label = node.getLabelCount() > 0 && !labels.empty() ? labels.front() : 0;
            return {std::to_string(node.getId()), "ACTIVE", labelText(label),
                    formatPropertiesCompact(dataManager_.getNodeProperties(node.getId())),
                    pair(node.getFirstOutEdgeId(), "/", node.getFirstInEdgeId())};
        }
        case EntityType::Edge: {
            const Edge edge = decodeSlot<Edge>(slot);
            // The links shown are those of the source node's outgoing chain; the incoming chain is
            // not listed.
            return {std::to_string(edge.getId()), "ACTIVE", labelText(edge.getTypeId()),
                    pair(edge.getSourceNodeId(), "->", edge.getTargetNodeId()),
                    formatPropertiesCompact(dataManager_.getEdgeProperties(edge.getId())),
                    pair(edge.getPrevOutEdgeId(), "/", edge.getNextOutEdgeId())};
        }
        case EntityType::Property: {
            const Property property = decodeSlot<Property>(slot);
            // The owner type is shown as Node for 0 and as Edge for any other value.
            return {std::to_string(property.getId()), "ACTIVE", std::to_string(property.getEntityId()),
                    property.getEntityType() == 0 ? "Node" : "Edge",
                    formatPropertiesCompact(property.getPropertyValues())};
        }
        case EntityType::Blob: {
            const Blob blob = decodeSlot<Blob>(slot);
            return {std::to_string(blob.getId()), "ACTIVE", std::to_string(blob.getDataSize()),
                    std::to_string(blob.getEntityId()), pair(blob.getPrevBlobId(), "/", blob.getNextBlobId())};
        }
        case EntityType::Index: {
            const Index index = decodeSlot<Index>(slot);
            return {std::to_string(index.getId()), "ACTIVE",
                    index.getNodeType() == Index::NodeType::LEAF ? "LEAF" : "INTERNAL",
                    std::to_string(static_cast<unsigned>(index.getLevel())), std::to_string(index.getEntryCount()),
                    std::to_string(index.getParentId())};
        }
        case EntityType::State: {
            const State state = decodeSlot<State>(slot);
            return {std::to_string(state.getId()), "ACTIVE", state.getKey(), std::to_string(state.getDataSize()),
                    pair(state.getPrevStateId(), "/", state.getNextStateId())};
        }
    }
    // Reached only by a value outside the six kinds.
    return {};
}

// Shared by the six public methods below, which differ only in the kind they pass. It finds the
// page, prints a heading, then lists the slots up to the segment's capacity, used or not, so row
// numbers are slot positions.
void DatabaseInspector::inspectSegments(EntityType kind, uint32_t page) const {
    const KindInfo& info = kindInfo(kind);
    const uint64_t offset = navigateToSegment(header_.chainHeads[toIndex(kind)], page);
    // Covers both an empty chain, whose head is 0, and a page beyond its end.
    if (offset == 0) {
        std::cout << info.word << " segment page " << page << " does not exist." << std::endl;
        return;
    }
    const SegmentHeader segment = readSegmentHeader(*io_, offset);
    std::cout << "\n=== " << info.word << " Segment Page " << page << " ===\n";
    if (kind == EntityType::Node) {
        std::cout << "Offset: " << offset << " | Used: " << segment.usedSlots << "/" << segment.capacity
                  << " | Next Seg: " << segment.nextSegmentOffset << "\n";
    }
    // The bitmap covers 512 slots: a larger capacity can only come from a
    // damaged header, and reading past the bitmap would list garbage.
    uint32_t slots = segment.capacity;
    if (slots > layout::SLOTS_PER_SEGMENT) {
        std::cout << "Bad capacity " << segment.capacity << " in the segment header: listing the first "
                  << layout::SLOTS_PER_SEGMENT << " slots.\n";
        slots = layout::SLOTS_PER_SEGMENT;
    }

    TableFormatter table(TableFormatter::BorderStyle::ASCII, 1);
    table.title = info.title;
    table.addColumn("Slot");
    table.addColumn("ID");
    table.addColumn("Status");
    for (const std::string& column : info.columns) table.addColumn(column);

    char slot[layout::SLOT_SIZE];
    for (uint32_t i = 0; i < slots; ++i) {
        std::vector<std::string> row{std::to_string(i)};
        if (!segment.getBit(i)) {
            row.push_back("-");
            row.push_back("UNUSED");
            // Pads to the table's width: slot, ID and status are the 3, and a node's 3 further
            // columns make 6 cells.
            row.resize(3 + info.columns.size(), "-");
        } else {
            // The buffer is reused for every row. Clearing it keeps a short read from showing
            // bytes of the previous record.
            std::fill(std::begin(slot), std::end(slot), 0);
            // Slots follow the segment header without gaps, so slot 2 starts two slot sizes after
            // the header's end.
            io_->readAt(offset + layout::SEGMENT_HEADER_SIZE + layout::SLOT_SIZE * i, slot, sizeof(slot));
            std::vector<std::string> cells = activeRow(kind, slot);
            row.insert(row.end(), cells.begin(), cells.end());
        }
        table.addRow(row);
    }
    table.print(std::cout);
}

void DatabaseInspector::inspectNodeSegments(uint32_t page) const { inspectSegments(EntityType::Node, page); }
void DatabaseInspector::inspectEdgeSegments(uint32_t page) const { inspectSegments(EntityType::Edge, page); }
void DatabaseInspector::inspectPropertySegments(uint32_t page) const { inspectSegments(EntityType::Property, page); }
void DatabaseInspector::inspectBlobSegments(uint32_t page) const { inspectSegments(EntityType::Blob, page); }
void DatabaseInspector::inspectIndexSegments(uint32_t page) const { inspectSegments(EntityType::Index, page); }
void DatabaseInspector::inspectStateSegments(uint32_t page) const { inspectSegments(EntityType::State, page); }

// Shows a state in two parts: the metadata of the first block of its chain, then the properties
// stored under the key. The size and next ID therefore describe that block alone, not the whole
// state.
void DatabaseInspector::inspectStateData(const std::string& key) const {
    std::cout << "\n=== State Inspection: '" << key << "' ===\n";
    const State head = dataManager_.findStateByKey(key);
    // An ID of 0 marks a state that was not found, so it must be tested before the other fields
    // are shown.
    if (head.getId() == 0) {
        std::cout << "State with key '" << key << "' not found.\n";
        return;
    }
    TableFormatter metadata(TableFormatter::BorderStyle::ASCII, 1);
    metadata.title = "Metadata";
    metadata.addColumn("Field");
    metadata.addColumn("Value");
    metadata.addRow({"ID", std::to_string(head.getId())});
    metadata.addRow({"Chain Head", head.getKey()});
    metadata.addRow({"First Chunk Size", std::to_string(head.getDataSize())});
    metadata.addRow({"Next Chain ID", std::to_string(head.getNextStateId())});
    metadata.print(std::cout);
    std::cout << "\n";

    const PropertyMap properties = dataManager_.getStateProperties(key);
    if (properties.empty()) {
        std::cout << "No properties found (Empty Map).\n";
        return;
    }
    TableFormatter table(TableFormatter::BorderStyle::ASCII, 1);
    table.title = "State Properties";
    for (const char* column : {"Key", "Value", "Type"}) table.addColumn(column);
    for (const auto& [name, value] : properties) table.addRow({name, value.toString(), value.typeName()});
    table.print(std::cout);
}

// Keeps a property map short enough for a table cell. Entries appear in the map's own iteration
// order.
std::string DatabaseInspector::formatPropertiesCompact(const PropertyMap& properties) {
    if (properties.empty()) return "{}";
    std::ostringstream out;
    out << "{";
    size_t written = 0;
    for (const auto& [key, value] : properties) {
        out << key << ":" << value.toString();
        if (++written < properties.size()) out << ", ";
        // The length is tested after a whole entry, so 50 is a threshold and not a limit on the
        // result. With entries of 30 and 20 characters and a third to come, the text is 33 long
        // after the first and 55 after the second; the third is dropped and the result has 59
        // characters.
        if (out.tellp() > 50) {
            out << "...";
            break;
        }
    }
    out << "}";
    return out.str();
}

}  // namespace graph::storage
