#include "shell/import/import_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "query/execution/csv_reader.hpp"
#include "query/execution/operators/write_support.hpp"
#include "shell/import/import_formats.hpp"
#include "shell/import/import_progress.hpp"
#include "storage/bulk/bulk_graph_writer.hpp"
#include "storage/bulk/import_copies.hpp"
#include "storage/file/database_file_lock.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "util/logger.hpp"

namespace graph::cli {

namespace {

// Entries written per data-manager call.
constexpr size_t kBatchSize = 10000;
// Pending changes before an automatic save during an import; bounds the
// memory the import holds beyond the usual cache.
constexpr uint64_t kImportMaxDirtyEntities = 1000000;

const char* const kNodeWarning = "Warning: skipping node: ";
const char* const kRelationshipWarning = "Warning: skipping relationship: ";
const char* const kJsonlNodeWarning = "Warning: skipping JSONL node: ";
const char* const kJsonlRelationshipWarning = "Warning: skipping JSONL relationship: ";

// A place without a column: a JSON Lines line, or a whole CSV row.
constexpr size_t kNoColumn = static_cast<size_t>(-1);

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A label, type or property key as the query language would take it as one
// name: an identifier, or a backquoted text without further backquotes,
// with blanks around it allowed. The name as stored; nullopt otherwise.
std::optional<std::string> nameToken(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && isSpace(text[first])) ++first;
    while (last > first && isSpace(text[last - 1])) --last;
    const std::string name = text.substr(first, last - first);
    if (name.empty()) return std::nullopt;
    if (name.front() == '`') {
        if (name.size() < 3 || name.back() != '`') return std::nullopt;
        const std::string inner = name.substr(1, name.size() - 2);
        if (inner.find('`') != std::string::npos) return std::nullopt;
        return inner;
    }
    if (!isLetter(name.front())) return std::nullopt;
    for (char c : name) {
        if (!isLetter(c) && !isDigit(c)) return std::nullopt;
    }
    return name;
}

std::string groupText(const std::string& group) {
    return group.empty() ? "the default id group" : "id group '" + group + "'";
}

// A bad entry: under skipBadEntries it is counted and, with a warning,
// reported; otherwise it ends the run with message.
struct BadEntry {
    std::string warning;  // the whole warning line; empty to skip silently
    std::string message;
};

// A property of a row with the column it came from.
struct PropertyEntry {
    std::string key;
    PropertyValue value;
    size_t column;
};
using Properties = std::vector<PropertyEntry>;
// A label with the column it came from.
using Labels = std::vector<std::pair<std::string, size_t>>;

// Collects nodes or edges of one file into batches for the data manager and
// keeps the run's counters and id map current. Every message it gives
// begins with the place in the file it is about.
class ImportWriter {
public:
    ImportWriter(Database& database, ImportState& state, bool skipBadEntries, const std::string& path)
        : dm_(requireDataManager(database)), state_(state), skip_(skipBadEntries), path_(path) {}

    // The header's cells, which name the columns of CSV places.
    void setHeaderCells(const std::vector<std::string>* cells) { cells_ = cells; }

    // "people.csv line 7", with ", column 3 (age:int)" for a CSV column.
    std::string place(uint64_t line, size_t column = kNoColumn) const {
        std::string text = path_ + " line " + std::to_string(line);
        if (column != kNoColumn) {
            text += ", column " + std::to_string(column + 1);
            if (cells_ != nullptr && column < cells_->size()) text += " (" + (*cells_)[column] + ")";
        }
        return text;
    }

    void reject(const BadEntry& entry) {
        if (!skip_) {
            flush();
            throw std::runtime_error(entry.message);
        }
        ++state_.errorsSkipped;
        if (entry.warning.empty()) return;
        if (state_.progress != nullptr) state_.progress->interrupt();
        std::cerr << entry.warning << "\n";
    }
    void reject(const char* warningPrefix, const std::string& message) {
        reject(BadEntry{warningPrefix + message, message});
    }

    int64_t token(const std::string& name) {
        auto it = tokens_.find(name);
        if (it == tokens_.end()) it = tokens_.emplace(name, dm_.getOrCreateTokenId(name)).first;
        return it->second;
    }

    // The map of the property entries, checked names; the entries are
    // counted whether or not the entry is then stored.
    std::optional<PropertyMap> propertyMap(const Properties& properties, uint64_t line, const char* warningPrefix) {
        state_.propertiesSet += properties.size();
        PropertyMap map;
        for (const PropertyEntry& entry : properties) {
            const auto name = nameToken(entry.key);
            if (!name) {
                reject(warningPrefix,
                       place(line, entry.column) + ": the property key '" + entry.key + "' is not a valid name.");
                return std::nullopt;
            }
            map[*name] = entry.value;
        }
        return map;
    }

    void addNode(const Labels& labels, const Properties& properties, const std::string& group, const std::string& id,
                 size_t idColumn, uint64_t line, const char* warningPrefix) {
        auto map = propertyMap(properties, line, warningPrefix);
        if (!map) return;
        std::vector<int64_t> tokens;
        for (const auto& [label, column] : labels) {
            const auto name = nameToken(label);
            if (!name) {
                return reject(warningPrefix, place(line, column) + ": the label '" + label + "' is not a valid name.");
            }
            tokens.push_back(token(*name));
        }
        if (tokens.empty()) tokens.push_back(token("Node"));
        Node node(0, 0);
        try {
            query::execution::operators::write_support::addLabels(node, tokens, "n", "CREATE");
        } catch (const std::runtime_error&) {
            return reject(warningPrefix, place(line) + ": a node carries at most " +
                                             std::to_string(query::execution::operators::write_support::kMaxLabels) +
                                             " labels.");
        }
        // Held for this entry until it is stored.
        if (!id.empty() && !state_.idMap[group].emplace(id, 0)) {
            return reject(warningPrefix, place(line, idColumn) + ": the node id '" + id + "' is already used in " +
                                             groupText(group) + ".");
        }
        node.setProperties(std::move(*map));
        nodes_.push_back(std::move(node));
        nodeKeys_.push_back({group, id, warningPrefix, line});
        if (nodes_.size() >= kBatchSize) flush();
    }

    void addEdge(uint64_t source, uint64_t target, const std::string& type, size_t typeColumn,
                 const Properties& properties, uint64_t line, const char* warningPrefix) {
        auto map = propertyMap(properties, line, warningPrefix);
        if (!map) return;
        const auto name = nameToken(type);
        if (!name) {
            return reject(warningPrefix, place(line, typeColumn) +
                                             (type.empty() ? std::string(": the relationship type is missing.")
                                                           : ": the relationship type '" + type +
                                                                 "' is not a valid name."));
        }
        Edge edge(0, static_cast<int64_t>(source), static_cast<int64_t>(target), token(*name));
        edge.setProperties(std::move(*map));
        edges_.push_back(std::move(edge));
        edgeKeys_.push_back({warningPrefix, line});
        if (edges_.size() >= kBatchSize) flush();
    }

    // Stores what is queued. A batch the data manager refuses (a validator)
    // is stored entry by entry, so that only the offending entries are bad.
    void flush() {
        flushNodes();
        flushEdges();
    }

    // After a failure that ends the run: what was read before it is kept.
    void flushAfterFailure() noexcept {
        try {
            flush();
        } catch (const std::exception& e) {
            log::Log::error("Import: entries read before the failure were not stored: {}", e.what());
        }
    }

private:
    struct NodeKey {
        std::string group;
        std::string id;
        const char* warningPrefix;
        uint64_t line;
    };
    struct EdgeKey {
        const char* warningPrefix;
        uint64_t line;
    };

    static storage::DataManager& requireDataManager(Database& database) {
        const auto storage = database.getStorage();
        if (!storage || !storage->isOpen() || !storage->getDataManager()) {
            throw std::runtime_error("The database is not open.");
        }
        return *storage->getDataManager();
    }

    void storedNode(const Node& node, const NodeKey& key) {
        ++state_.nodesCreated;
        if (!key.id.empty()) state_.idMap[key.group].assign(key.id, static_cast<uint64_t>(node.getId()));
    }

    void flushNodes() {
        if (nodes_.empty()) return;
        std::vector<Node> nodes = std::move(nodes_);
        std::vector<NodeKey> keys = std::move(nodeKeys_);
        // A moved-from vector has no room left: grown anew each batch, it
        // would move every node several times.
        nodes_.clear();
        nodes_.reserve(kBatchSize);
        nodeKeys_.clear();
        nodeKeys_.reserve(kBatchSize);
        storage::BulkGraphWriter* bulk = state_.bulkWriter.get();
        auto store = [&](std::vector<Node>& batch) { bulk ? bulk->addNodes(batch) : dm_.addNodes(batch); };
        try {
            store(nodes);
            for (size_t i = 0; i < nodes.size(); ++i) storedNode(nodes[i], keys[i]);
            return;
        } catch (const std::exception&) {
            // Nothing of a refused batch is stored: redo it one by one.
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            std::vector<Node> one{std::move(nodes[i])};
            try {
                store(one);
            } catch (const std::exception& e) {
                if (!keys[i].id.empty()) state_.idMap[keys[i].group].erase(keys[i].id);
                if (!skip_) {
                    // The entries after it are dropped with the run; their
                    // ids are free again.
                    for (size_t j = i + 1; j < nodes.size(); ++j) {
                        if (!keys[j].id.empty()) state_.idMap[keys[j].group].erase(keys[j].id);
                    }
                }
                reject(keys[i].warningPrefix, place(keys[i].line) + ": " + e.what());
                continue;
            }
            storedNode(one.front(), keys[i]);
        }
    }

    void flushEdges() {
        if (edges_.empty()) return;
        std::vector<Edge> edges = std::move(edges_);
        std::vector<EdgeKey> keys = std::move(edgeKeys_);
        edges_.clear();
        edges_.reserve(kBatchSize);
        edgeKeys_.clear();
        edgeKeys_.reserve(kBatchSize);
        storage::BulkGraphWriter* bulk = state_.bulkWriter.get();
        auto store = [&](std::vector<Edge>& batch) { bulk ? bulk->addEdges(batch) : dm_.addEdges(batch); };
        try {
            store(edges);
            state_.relationshipsCreated += edges.size();
            return;
        } catch (const std::exception&) {
        }
        for (size_t i = 0; i < edges.size(); ++i) {
            std::vector<Edge> one{std::move(edges[i])};
            try {
                store(one);
            } catch (const std::exception& e) {
                reject(keys[i].warningPrefix, place(keys[i].line) + ": " + e.what());
                continue;
            }
            ++state_.relationshipsCreated;
        }
    }

    storage::DataManager& dm_;
    ImportState& state_;
    bool skip_;
    std::string path_;
    const std::vector<std::string>* cells_ = nullptr;
    std::unordered_map<std::string, int64_t> tokens_;
    std::vector<Node> nodes_;
    std::vector<NodeKey> nodeKeys_;
    std::vector<Edge> edges_;
    std::vector<EdgeKey> edgeKeys_;
};

// Runs body over one file, shown as one progress line; a failure that ends
// the run keeps what was read before it.
template <class Body>
void importFile(ImportWriter& writer, ImportState& state, uint64_t totalBytes, std::function<uint64_t()> bytesRead,
                Body&& body) {
    if (state.progress != nullptr) state.progress->beginFile(totalBytes, std::move(bytesRead));
    try {
        body();
    } catch (...) {
        writer.flushAfterFailure();
        throw;
    }
    writer.flush();
    if (state.progress != nullptr) state.progress->endFile();
}

void countRow(ImportState& state) {
    if (state.progress != nullptr) state.progress->row();
}

// The size of the file at path; 0 when it has none to tell (a pipe, a
// device).
uint64_t sizeOfFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return 0;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// Labels are split at ';' whatever the array delimiter; empty pieces go.
void splitLabels(const std::string& field, size_t column, Labels& labels) {
    size_t start = 0;
    while (start <= field.size()) {
        size_t cut = field.find(';', start);
        if (cut == std::string::npos) cut = field.size();
        if (cut > start) labels.emplace_back(field.substr(start, cut - start), column);
        start = cut + 1;
    }
}

// The header row: its cells as written, for messages, and as column specs.
struct CsvHeader {
    std::vector<std::string> cells;
    std::vector<ImportColumnSpec> columns;
};

const char* const kNodeHeaderColumns =
    "a node file's header holds an id column (:ID, name:ID or :ID(group)), :LABEL columns and property columns "
    "written name or name:type";
const char* const kRelationshipHeaderColumns =
    "a relationship file's header holds :START_ID and :END_ID columns (with a group as :START_ID(group)), a :TYPE "
    "column and property columns written name or name:type";

// The header, checked: every type is known, every cell that begins with a
// colon is one of the special columns, and a relationship file has its
// start, end and type columns. What it refuses ends the run, naming the
// cell and the columns a header can hold.
CsvHeader readHeader(query::execution::CsvReader& reader, const std::string& path, bool relationships) {
    if (!reader.hasNext()) throw std::runtime_error("Empty CSV file: " + path);
    CsvHeader header;
    header.cells = reader.nextRow();
    const std::string known = relationships ? kRelationshipHeaderColumns : kNodeHeaderColumns;
    auto where = [&](size_t i) {
        return path + " line 1, column " + std::to_string(i + 1) + " (" + header.cells[i] + ")";
    };
    bool start = false, end = false, type = false;
    for (size_t i = 0; i < header.cells.size(); ++i) {
        const std::string& cell = header.cells[i];
        ImportColumnSpec column = parseColumnSpec(cell);
        // A misspelt type would read every value of the column as text.
        if (!column.name.empty() && !isKnownImportType(column.type)) {
            throw std::runtime_error(where(i) + ": the type '" + cell.substr(cell.find(':') + 1) +
                                     "' is unknown; the known types are " + knownImportTypes() + ".");
        }
        // And a misspelt special column would drop its values unseen.
        const bool special = column.isId || column.isLabel || column.isStartId || column.isEndId || column.isType;
        if (!cell.empty() && cell.front() == ':' && !special) {
            throw std::runtime_error(where(i) + ": the column is not understood; " + known + ".");
        }
        start = start || column.isStartId;
        end = end || column.isEndId;
        type = type || column.isType;
        header.columns.push_back(std::move(column));
    }
    if (relationships && !(start && end && type)) {
        std::vector<std::string> missing;
        if (!start) missing.push_back(":START_ID");
        if (!end) missing.push_back(":END_ID");
        if (!type) missing.push_back(":TYPE");
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i) {
            list += (i == 0 ? "" : (i + 1 == missing.size() ? " or " : ", ")) + missing[i];
        }
        std::string cells;
        for (const std::string& cell : header.cells) cells += (cells.empty() ? "" : ", ") + cell;
        throw std::runtime_error(path + " line 1: the header (" + cells + ") has no " + list + " column; " + known +
                                 ".");
    }
    return header;
}

// The typed value of field i of a row, appended to properties unless the
// field is empty. A field that is not of its column's type makes the row a
// bad entry, named by file, line, column and value; false then.
bool addTypedValue(ImportWriter& writer, const char* warningPrefix, uint64_t line, const CsvHeader& header, size_t i,
                   const std::string& field, const std::string& arrayDelimiter, Properties& properties) {
    std::string problem;
    std::optional<PropertyValue> value =
        convertImportValue(field, header.columns[i].type, arrayDelimiter, &problem);
    if (!value) {
        writer.reject(warningPrefix, writer.place(line, i) + ": " + problem + ".");
        return false;
    }
    if (!value->isNull()) properties.push_back({header.columns[i].name, std::move(*value), i});
    return true;
}

std::string fieldCountProblem(const ImportWriter& writer, uint64_t line, size_t fields, size_t columns) {
    return writer.place(line) + ": the row has " + std::to_string(fields) + (fields == 1 ? " field" : " fields") +
           " but the header has " + std::to_string(columns) + ".";
}

std::ifstream openJsonl(const std::string& path) {
    // A directory opens as a stream that reads nothing: it would pass as empty.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw std::runtime_error("Cannot open JSONL file " + path + ": " + std::strerror(EISDIR));
    }
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        // The stream keeps no reason: the open is repeated where errno is.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string reason = fd == -1 ? std::strerror(errno) : "it cannot be read as a stream";
        if (fd != -1) ::close(fd);
        throw std::runtime_error("Cannot open JSONL file " + path + ": " + reason);
    }
    return in;
}

// How far the stream has read; at its end (where it no longer tells),
// the whole file.
uint64_t jsonlBytesRead(std::ifstream& in, uint64_t totalBytes) {
    if (!in.good()) return totalBytes;
    const std::streamoff at = in.tellg();
    return at < 0 ? totalBytes : static_cast<uint64_t>(at);
}

// std::getline with the CSV reader's bound on a line, so that an endless
// line (a device, a file without line feeds) ends the run instead of taking
// all memory.
bool readJsonLine(std::istream& in, std::string& line, uint64_t number, const std::string& path) {
    constexpr size_t kLimit = query::execution::CsvReader::MAX_LINE_BYTES;
    line.clear();
    char chunk[1 << 16];
    for (;;) {
        in.getline(chunk, sizeof chunk);
        const auto got = static_cast<size_t>(in.gcount());
        if (in.bad()) throw std::runtime_error("Cannot read JSONL file " + path + ".");
        bool complete = true;
        if (in.eof()) {
            if (got == 0 && line.empty()) return false;
            line.append(chunk, got);  // a last line without its line feed
        } else if (in.fail()) {
            // The chunk filled before the line ended.
            in.clear();
            line.append(chunk, got);
            complete = false;
        } else {
            line.append(chunk, got - 1);  // got counts the line feed
        }
        if (line.size() > kLimit) {
            throw std::runtime_error(path + " line " + std::to_string(number) + " is longer than " +
                                     std::to_string(kLimit >> 20) + " MiB.");
        }
        if (complete) return true;
    }
}

bool blank(const std::string& line) {
    for (char c : line) {
        if (!isSpace(c)) return false;
    }
    return true;
}

// Hands each JSON Lines record of the file, with its line number, to
// `use`, skipping blank lines and rejecting lines that are not objects
// under `warning`.
template <typename Use>
void forEachJsonRecord(std::ifstream& in, const std::string& path, ImportWriter& writer, ImportState& state,
                       const char* warning, Use use) {
    std::string line;
    for (uint64_t number = 1; readJsonLine(in, line, number, path); ++number) {
        if (blank(line)) continue;
        countRow(state);
        std::string error;
        const auto record = parseJsonLine(line, &error);
        if (!record) {
            writer.reject(warning, writer.place(number) + ": the line is not a JSON object (" + error + ").");
            continue;
        }
        use(*record, number);
    }
}

const uint64_t* lookup(const ImportState& state, const std::string& group, const std::string& id) {
    const auto ids = state.idMap.find(group);
    if (ids == state.idMap.end()) return nullptr;
    return ids->second.find(id);
}

// Why a relationship's ends are not both known: the first end that is not,
// with the place of its column.
std::string unresolvedProblem(const std::string& place, const std::string& start, const std::string& end,
                              const std::string& missing, const std::string& group) {
    return place + ": cannot resolve the relationship " + start + " -> " + end + ": no node of this import has the id '" +
           missing + "' in " + groupText(group) + ".";
}

}  // namespace

void importNodesCsv(Database& database, const std::string& path, ImportState& state,
                    const std::string& arrayDelimiter, bool skipBadEntries) {
    query::execution::CsvReader reader(path, ",");
    const CsvHeader header = readHeader(reader, path, false);
    const std::vector<ImportColumnSpec>& columns = header.columns;
    database.getQueryEngine();  // indexes and constraints see the writes
    ImportWriter writer(database, state, skipBadEntries, path);
    writer.setHeaderCells(&header.cells);
    importFile(writer, state, sizeOfFile(path), [&reader] { return reader.bytesRead(); }, [&] {
        // Nothing is read ahead between rows: the row begins on the line
        // after the last one read.
        for (uint64_t line = reader.lineNumber() + 1; reader.hasNext(); line = reader.lineNumber() + 1) {
            const std::vector<std::string> row = reader.nextRow();
            countRow(state);
            if (row.size() != columns.size()) {
                writer.reject(BadEntry{"", fieldCountProblem(writer, line, row.size(), columns.size())});
                continue;
            }
            std::string id, group;
            size_t idColumn = kNoColumn;
            Labels labels;
            Properties properties;
            bool typed = true;
            for (size_t i = 0; i < columns.size() && typed; ++i) {
                const ImportColumnSpec& column = columns[i];
                if (column.isId) {
                    id = row[i];
                    group = column.idGroup;
                    idColumn = i;
                } else if (column.isLabel) {
                    splitLabels(row[i], i, labels);
                } else if (!column.name.empty() && !column.isStartId && !column.isEndId && !column.isType) {
                    typed = addTypedValue(writer, kNodeWarning, line, header, i, row[i], arrayDelimiter, properties);
                }
            }
            if (typed) writer.addNode(labels, properties, group, id, idColumn, line, kNodeWarning);
        }
    });
}

void importRelationshipsCsv(Database& database, const std::string& path, ImportState& state,
                            const std::string& arrayDelimiter, bool skipBadEntries) {
    query::execution::CsvReader reader(path, ",");
    const CsvHeader header = readHeader(reader, path, true);
    const std::vector<ImportColumnSpec>& columns = header.columns;
    database.getQueryEngine();
    ImportWriter writer(database, state, skipBadEntries, path);
    writer.setHeaderCells(&header.cells);
    // The id columns the rows are resolved by (of several, the last), and
    // their groups: the node ids are all known by now. The header has both.
    size_t startColumn = columns.size(), endColumn = columns.size();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].isStartId) startColumn = i;
        if (columns[i].isEndId) endColumn = i;
    }
    auto groupOf = [&](size_t column) -> const ImportIdGroup* {
        const auto ids = state.idMap.find(columns[column].idGroup);
        return ids == state.idMap.end() ? nullptr : &ids->second;
    };
    const ImportIdGroup* startIds = groupOf(startColumn);
    const ImportIdGroup* endIds = groupOf(endColumn);
    // Rows are read a few ahead of the one being stored, and their ids'
    // slots fetched meanwhile: the id table is far larger than the caches,
    // and a lookup would otherwise wait for memory twice a row. A failed
    // read ends the run only once the rows read before it have had their
    // turn, as when nothing was read ahead.
    struct Row {
        std::vector<std::string> fields;
        uint64_t line;
    };
    constexpr size_t kReadAhead = 16;
    std::deque<Row> ahead;
    std::exception_ptr readFailure;
    auto readAhead = [&] {
        while (!readFailure && ahead.size() < kReadAhead) {
            try {
                // Nothing is read ahead inside the reader: the row begins on
                // the line after the last one read.
                const uint64_t line = reader.lineNumber() + 1;
                if (!reader.hasNext()) return;
                ahead.push_back(Row{reader.nextRow(), line});
            } catch (...) {
                readFailure = std::current_exception();
                return;
            }
            const std::vector<std::string>& fields = ahead.back().fields;
            if (fields.size() != columns.size()) continue;
            if (startIds) startIds->prefetch(fields[startColumn]);
            if (endIds) endIds->prefetch(fields[endColumn]);
        }
    };
    importFile(writer, state, sizeOfFile(path), [&reader] { return reader.bytesRead(); }, [&] {
        for (readAhead(); !ahead.empty(); readAhead()) {
            const Row next = std::move(ahead.front());
            ahead.pop_front();
            countRow(state);
            const std::vector<std::string>& row = next.fields;
            const uint64_t line = next.line;
            if (row.size() != columns.size()) {
                writer.reject(BadEntry{"", fieldCountProblem(writer, line, row.size(), columns.size())});
                continue;
            }
            std::string start, startGroup, end, endGroup, type;
            size_t startAt = kNoColumn, endAt = kNoColumn, typeAt = kNoColumn;
            Properties properties;
            bool typed = true;
            for (size_t i = 0; i < columns.size() && typed; ++i) {
                const ImportColumnSpec& column = columns[i];
                if (column.isStartId) {
                    start = row[i];
                    startGroup = column.idGroup;
                    startAt = i;
                } else if (column.isEndId) {
                    end = row[i];
                    endGroup = column.idGroup;
                    endAt = i;
                } else if (column.isType) {
                    type = row[i];
                    typeAt = i;
                } else if (!column.name.empty()) {
                    typed = addTypedValue(writer, kRelationshipWarning, line, header, i, row[i], arrayDelimiter,
                                          properties);
                }
            }
            if (!typed) continue;
            const uint64_t* source = lookup(state, startGroup, start);
            const uint64_t* target = lookup(state, endGroup, end);
            if (!source || !target) {
                const std::string problem =
                    source == nullptr ? unresolvedProblem(writer.place(line, startAt), start, end, start, startGroup)
                                      : unresolvedProblem(writer.place(line, endAt), start, end, end, endGroup);
                writer.reject(kRelationshipWarning, problem);
                continue;
            }
            writer.addEdge(*source, *target, type, typeAt, properties, line, kRelationshipWarning);
        }
        if (readFailure) std::rethrow_exception(readFailure);
    });
}

void importNodesJsonl(Database& database, const std::string& path, ImportState& state, bool skipBadEntries) {
    std::ifstream in = openJsonl(path);
    database.getQueryEngine();
    ImportWriter writer(database, state, skipBadEntries, path);
    const uint64_t size = sizeOfFile(path);
    importFile(writer, state, size, [&in, size] { return jsonlBytesRead(in, size); }, [&] {
        forEachJsonRecord(in, path, writer, state, kJsonlNodeWarning, [&](const JsonLineRecord& record, uint64_t line) {
            Labels labels;
            for (const std::string& label : record.labels) labels.emplace_back(label, kNoColumn);
            writer.addNode(labels, {}, "", record.id, kNoColumn, line, kJsonlNodeWarning);
        });
    });
}

void importRelationshipsJsonl(Database& database, const std::string& path, ImportState& state,
                              bool skipBadEntries) {
    std::ifstream in = openJsonl(path);
    database.getQueryEngine();
    ImportWriter writer(database, state, skipBadEntries, path);
    const uint64_t size = sizeOfFile(path);
    importFile(writer, state, size, [&in, size] { return jsonlBytesRead(in, size); }, [&] {
        forEachJsonRecord(in, path, writer, state, kJsonlRelationshipWarning,
                          [&](const JsonLineRecord& record, uint64_t line) {
                              const uint64_t* source = lookup(state, "", record.start);
                              const uint64_t* target = lookup(state, "", record.end);
                              if (!source || !target) {
                                  const std::string& missing = source == nullptr ? record.start : record.end;
                                  writer.reject(BadEntry{"", unresolvedProblem(writer.place(line), record.start,
                                                                                record.end, missing, "")});
                                  return;
                              }
                              writer.addEdge(*source, *target, record.type, kNoColumn, {}, line,
                                             kJsonlRelationshipWarning);
                          });
    });
}

namespace {

namespace fs = std::filesystem;

std::string logPathOf(const std::string& databasePath) { return databasePath + "-wal"; }

// An import writes into a staging copy beside the database and puts it in
// place only when every file went in, so a failed run leaves the database
// as it was and a database it would have created does not appear.
class StagedImport {
public:
    explicit StagedImport(const std::string& target)
        : target_(target), staging_(storage::importCopyPath(target, ::getpid())) {
        std::error_code error;
        requireFolder();
        discard();  // left by an earlier run of this process id that died
        if (storage::removeAbandonedImportCopies(target_) != 0) removeAbandonedPlace();
        const fs::file_status status = fs::status(target_, error);
        if (!fs::exists(status)) {
            holdPlace();
            creates_ = true;
            return;
        }
        if (!fs::is_regular_file(status)) {
            throw std::runtime_error("The database path " + target_ + " is not a file.");
        }
        if (fs::exists(logPathOf(target_), error)) {
            // Replayed into the file first, so that the copy holds every
            // committed change and the old log cannot later be replayed over
            // the imported file.
            Database settle(target_, storage::OpenMode::OPEN_EXISTING, storage::DEFAULT_PAGE_CACHE_CAPACITY);
            settle.open();
            settle.close();
        }
        // Held until the copy has replaced the file: an owner writing beside
        // the import would have its writes copied half and then replaced.
        // Opened for writing, as the copy will be: a file the user may not
        // write is refused here, under its own name.
        const int fd = ::open(target_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd == -1) {
            throw std::runtime_error("Cannot open database file " + target_ + ": " + std::strerror(errno));
        }
        lockDescriptor(fd);
        fs::copy_file(target_, staging_, fs::copy_options::overwrite_existing, error);
        if (error) {
            throw std::runtime_error("Cannot copy database file " + target_ + " for the import: " + error.message());
        }
    }
    ~StagedImport() {
        if (!committed_) discard();
    }
    StagedImport(const StagedImport&) = delete;
    StagedImport& operator=(const StagedImport&) = delete;

    const std::string& path() const { return staging_; }
    // Whether the run makes a new database rather than changing one.
    bool createsDatabase() const { return creates_; }

    // The staging database must be closed: its log is gone and its file synced.
    void commit() {
        std::error_code error;
        fs::rename(staging_, target_, error);
        if (error) {
            throw std::runtime_error("Cannot put the imported database in place of " + target_ + ": " +
                                     error.message());
        }
        committed_ = true;
        syncDirectoryOf(target_);
    }

private:
    // A database in a folder that is not there cannot be, and is refused
    // before anything is looked for beside it.
    void requireFolder() const {
        const fs::path folder = fs::path(target_).parent_path();
        if (folder.empty()) return;
        struct stat st {};
        const int reason = ::stat(folder.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
        if (reason != 0) {
            throw std::runtime_error("Cannot create database file " + target_ + ": " + std::strerror(reason));
        }
    }

    // A new database's path is taken at once by an empty file holding the
    // lock, until the copy replaces it: an opener meanwhile finds the
    // database in use instead of creating one that the copy would replace.
    void holdPlace() {
        const int fd = ::open(target_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd == -1) {
            if (errno == EEXIST) {
                throw std::runtime_error("The database " + target_ + " was created while the import began.");
            }
            throw std::runtime_error("Cannot create database file " + target_ + ": " + std::strerror(errno));
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0) place_ = std::make_pair(st.st_dev, st.st_ino);
        try {
            lockDescriptor(fd);
        } catch (...) {
            place_.reset();
            ::unlink(target_.c_str());
            throw;
        }
    }

    // An import killed before its copy took the place leaves the empty
    // file it held the place with; once its copy is gone, that goes too.
    void removeAbandonedPlace() {
        std::error_code error;
        if (!fs::is_regular_file(target_, error) || fs::file_size(target_, error) != 0 || error) return;
        const int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) return;
        lockDescriptor(fd);  // an owner's in-use error ends the run here
        fs::remove(target_, error);
        lock_.release();
    }

    // Takes the lock through fd and closes fd.
    void lockDescriptor(int fd) {
        try {
            lock_.acquire(fd, target_);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }

    void discard() noexcept {
        std::error_code error;
        fs::remove(staging_, error);
        fs::remove(logPathOf(staging_), error);
        if (place_) {
            // Only the empty file this run made, never one put there since.
            struct stat st {};
            if (::stat(target_.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == *place_ &&
                st.st_size == 0) {
                ::unlink(target_.c_str());
            }
            place_.reset();
        }
    }

    static void syncDirectoryOf(const std::string& path) {
        fs::path directory = fs::path(path).parent_path();
        if (directory.empty()) directory = ".";
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) return;
        if (::fsync(fd) != 0) log::Log::error("Cannot sync the directory of {} after the import.", path);
        ::close(fd);
    }

    std::string target_;
    std::string staging_;
    storage::DatabaseFileLock lock_;
    // Device and inode of the empty file holding a new database's place.
    std::optional<std::pair<dev_t, ino_t>> place_;
    bool creates_ = false;
    bool committed_ = false;
};

}  // namespace

namespace {

// The text with every mention of the staging copy's path turned into the
// database's own: the copy is the import's business, never the user's.
std::string withUserPath(std::string text, const std::string& staging, const std::string& target) {
    if (staging.empty()) return text;
    for (size_t at = text.find(staging); at != std::string::npos; at = text.find(staging, at + target.size())) {
        text.replace(at, staging.size(), target);
    }
    return text;
}

}  // namespace

bool runImportChecked(const ImportOptions& options) {
    std::unique_ptr<StagedImport> staged;
    std::unique_ptr<Database> database;
    const std::string staging = storage::importCopyPath(options.databasePath, ::getpid());
    ImportProgress progress(std::cout, ImportProgress::standardOutputIsTerminal());
    try {
        staged = std::make_unique<StagedImport>(options.databasePath);
        database = std::make_unique<Database>(staged->path(), storage::OpenMode::OPEN_OR_CREATE,
                                              storage::DEFAULT_PAGE_CACHE_CAPACITY);
        database->open();
        // Into an existing database every relationship touches two nodes
        // anywhere in the file, so each automatic save rewrites nearly every
        // node segment: with the usual threshold the saves grow with nodes
        // times relationships. The importer's own database saves far less
        // often instead.
        database->getStorage()->getDataManager()->setMaxDirtyEntities(kImportMaxDirtyEntities);
        ImportState state;
        state.progress = &progress;
        auto formatOf = [&](const std::string& file) {
            return options.format == "auto" ? detectImportFormat(file) : options.format;
        };

        // A new database is empty: each node and relationship is written
        // once, links and all, when the last file has been read.
        if (staged->createsDatabase()) {
            state.bulkWriter = std::make_shared<storage::BulkGraphWriter>(*database->getStorage()->getDataManager());
        }
        std::cout << "Importing nodes..." << std::endl;
        for (const std::string& file : options.nodeFiles) {
            const std::string format = formatOf(file);
            std::cout << "  " << file << " (format: " << format << ")" << std::endl;
            if (format == "jsonl") {
                importNodesJsonl(*database, file, state, options.skipBadEntries);
            } else {
                importNodesCsv(*database, file, state, options.arrayDelimiter, options.skipBadEntries);
            }
        }
        if (!options.relationshipFiles.empty()) {
            std::cout << "Importing relationships..." << std::endl;
            for (const std::string& file : options.relationshipFiles) {
                const std::string format = formatOf(file);
                std::cout << "  " << file << " (format: " << format << ")" << std::endl;
                if (format == "jsonl") {
                    importRelationshipsJsonl(*database, file, state, options.skipBadEntries);
                } else {
                    importRelationshipsCsv(*database, file, state, options.arrayDelimiter, options.skipBadEntries);
                }
            }
        }
        // Every row is read; storing them can take as long again.
        progress.announce("Writing the database...");
        if (state.bulkWriter) state.bulkWriter->finish();
        database->getStorage()->flush();
        database->close();
        database.reset();
        staged->commit();

        std::cout << "\nImport complete:\n"
                  << "  Nodes created:      " << state.nodesCreated << "\n"
                  << "  Relationships created: " << state.relationshipsCreated << "\n"
                  << "  Properties set:     " << state.propertiesSet << "\n";
        if (state.errorsSkipped != 0) std::cout << "  Errors skipped:     " << state.errorsSkipped << "\n";
        std::cout.flush();
        return true;
    } catch (const std::exception& e) {
        // The staging copy goes with everything this run wrote.
        database.reset();
        staged.reset();
        progress.interrupt();
        std::cerr << "Import error: " << withUserPath(e.what(), staging, options.databasePath) << std::endl;
        return false;
    }
}

void runImport(const ImportOptions& options) { runImportChecked(options); }

}  // namespace graph::cli
