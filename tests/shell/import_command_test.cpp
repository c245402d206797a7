/*
 * Tests the import subcommand from end to end: input files are written to a fresh directory, the
 * command is parsed as a user would type it, and the database is reopened and turned into text for
 * comparison. The checks cover the stored graph, the messages and the files left on disk, because
 * an import works in a copy and a failed run must leave the old database, or none, behind. Later
 * tests stop a run at chosen points with write faults, child processes and validators. Runs in one
 * test add to the same database unless the test removes it in between.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "database/transaction.hpp"
#include "shell/import/import_command.hpp"
#include "storage/bulk/import_copies.hpp"
#include "storage/file/storage_io_faults.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/constraints/entity_validator.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace graph::cli {
namespace {

// A value as text that tells the kinds apart: strings quoted, doubles always
// with a point.
std::string repr(const PropertyValue& value) {
    if (value.holds<std::string>()) return "'" + value.get<std::string>() + "'";
    if (value.holds<double>()) {
        const double d = value.get<double>();
        // An infinity or NaN has no point in its text, so without this line it would gain a ".0"
        // further down.
        if (!std::isfinite(d)) return value.toString();
        char buffer[64];
        // Without a precision to_chars writes the shortest text that reads back as the same
        // double, so 0.123456789 appears as the test wrote it and 3.0 comes out as "3".
        const auto end = std::to_chars(buffer, buffer + sizeof(buffer), d).ptr;
        std::string text(buffer, end);
        // "3" becomes "3.0", which keeps a double apart from the integer 3. Text that already has
        // a point or an exponent, such as "1e+30", stays as it is.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }
    if (value.holds<PropertyValue::List>()) {
        std::string text = "[";
        for (const auto& element : value.get<PropertyValue::List>()) {
            // The text starts as "[", so a size above 1 means that an element is already there and
            // a separator is due. A list inside a list is handled by the recursion.
            text += (text.size() > 1 ? ", " : "") + repr(element);
        }
        return text + "]";
    }
    return value.toString();
}

// Copying into a std::map puts the keys in order, so the expected strings do not depend on the
// order in which a PropertyMap yields its entries.
std::string describe(const PropertyMap& properties) {
    const std::map<std::string, PropertyValue> sorted(properties.begin(), properties.end());
    std::string text = "{";
    for (const auto& [key, value] : sorted) text += (text.size() > 1 ? ", " : "") + key + ": " + repr(value);
    return text + "}";
}

struct ImportRun {
    int exitCode = 0;
    std::string out;
    std::string err;
};

// Import files in a fresh directory, run through the subcommand as the
// command line would, and the graph read back from the reopened file.
class ImportCommandTest : public testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) const {
        // The stream is a temporary that closes at the end of its statement, so the file is
        // complete when its path is returned. Writing the same name again replaces the file, which
        // the tests that loop over a table rely on.
        const std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    ImportRun import(const std::vector<std::string>& args) const {
        // A new App for each run keeps options given to an earlier run from carrying over.
        CLI::App app;
        registerImportCommand(app);
        std::vector<std::string> all{"qav", "import", "--database", dbPath};
        all.insert(all.end(), args.begin(), args.end());
        // argv holds pointers into the strings of all, so all must not change from here until
        // parse() has returned.
        std::vector<const char*> argv;
        for (const std::string& arg : all) argv.push_back(arg.c_str());
        ImportRun run;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            app.parse(static_cast<int>(argv.size()), argv.data());
        } catch (const CLI::ParseError& e) {
            // A failed import arrives here as a ParseError too, just like a bad option. If parse()
            // returns normally, the code stays 0.
            run.exitCode = e.get_exit_code();
        }
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        return run;
    }

    struct Graph {
        std::vector<std::string> nodes;  // in id order
        std::vector<std::string> edges;  // sorted
    };

    // Nodes as ":Label... {props}", edges as "<source> -[:TYPE {props}]-> <target>"
    // with each end named by its "name" property, else its labels.
    Graph readBack() const {
        // The database is local to this function and lets go of the file on return. If it stayed
        // open, the next import would be refused because the database is in use.
        Database db(dbPath, storage::OpenMode::OPEN_EXISTING, 64);
        db.open();
        const storage::DataManager& dm = *db.getStorage()->getDataManager();
        const int64_t all = std::numeric_limits<int64_t>::max();
        Graph graph;
        std::map<int64_t, std::string> names;
        // Stored ids start at 1, so the range from 1 to the int64 maximum takes in every node.
        for (const Node& node : dm.getNodesInRange(1, all, 1u << 20)) {
            std::string labels;
            for (int64_t token : node.getLabelIds()) labels += ":" + dm.resolveTokenName(token);
            const PropertyMap properties = dm.getNodeProperties(node.getId());
            graph.nodes.push_back(labels + " " + describe(properties));
            const auto name = properties.find("name");
            // Filled before the edges are read, because they name their ends through this map.
            // Unnamed nodes go by their labels, so ":Node" in an edge can stand for any of several
            // nodes.
            names[node.getId()] = name != properties.end() ? name->second.toString() : labels;
        }
        for (const Edge& edge : dm.getEdgesInRange(1, all, 1u << 20)) {
            graph.edges.push_back(names[edge.getSourceNodeId()] + " -[:" + dm.resolveTokenName(edge.getTypeId()) +
                                  " " + describe(dm.getEdgeProperties(edge.getId())) + "]-> " +
                                  names[edge.getTargetNodeId()]);
        }
        // Sorting the edges frees the expectations from the order in which they were stored; nodes
        // keep their id order, which the tests do check.
        std::sort(graph.edges.begin(), graph.edges.end());
        return graph;
    }

    // The names in the directory that belong to the database: the file, its
    // log and any staging copy beside it.
    std::vector<std::string> databaseFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            // A prefix test, so that the log graph.db-wal counts as well, while the input files in
            // the same directory do not.
            if (name.starts_with("graph.db")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A file that cannot be opened gives an empty string, the same as an empty file, so an
    // unchanged result says little unless the file is known to exist.
    static std::string bytesOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The line for skipped entries is present only when there were any. An expected text made with
    // 0 therefore also checks that the run printed no such line.
    static std::string summary(uint64_t nodes, uint64_t relationships, uint64_t properties, uint64_t skipped = 0) {
        std::string text = "\nImport complete:\n  Nodes created:      " + std::to_string(nodes) +
                           "\n  Relationships created: " + std::to_string(relationships) +
                           "\n  Properties set:     " + std::to_string(properties) + "\n";
        if (skipped != 0) text += "  Errors skipped:     " + std::to_string(skipped) + "\n";
        return text;
    }

    test::TempDir dir;
    // Built from dir, which must stay declared before it. The path is only a name at first: no
    // database exists there until a test makes one.
    std::string dbPath = dir.file("graph.db");
};

TEST_F(ImportCommandTest, CsvNodesAndRelationshipsAreStoredWithTypedProperties) {
    // The second row shows CSV quoting: doubled quotes become one, and the backslash is an
    // ordinary character. The backquotes let a header name hold a blank. The third row's label
    // field ";;" has only empty parts, so that node gets the label Node, just like the second row
    // with its empty label field.
    const std::string nodes = write("people.csv",
                                    "id:ID,name,age:int,score:float,tags:string[],active:boolean,`nick name`,:LABEL\n"
                                    "p1,Ann,42,0.123456789,a;b,True,,Person;Admin\n"
                                    "p2,\"O'Brien \\ \"\"Co\"\"\",,3.0,,1,Bo,\n"
                                    "p3,,,,,,,;;\n");
    // The blanks around the backquoted type are dropped together with the quotes, while those
    // inside it stay, giving the type LIKES A LOT.
    const std::string rels = write("knows.csv",
                                   ":START_ID,:END_ID,:TYPE,since:int,note\n"
                                   "p1,p2,KNOWS,2020,\n"
                                   "p2,p1, `LIKES A LOT` ,,x\n");
    const ImportRun run = import({"--nodes", nodes, "--rels", rels});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // Of the 11 properties, 5 are Ann's, 4 are O'Brien's and each relationship has 1. An empty
    // field sets no property, and the id column is not stored as one.
    EXPECT_EQ(run.out, "Importing nodes...\n  " + nodes + " (format: csv)\nImporting relationships...\n  " + rels +
                           " (format: csv)\n" + summary(3, 2, 11));

    const Graph graph = readBack();
    EXPECT_EQ(graph.nodes, (std::vector<std::string>{
                               ":Person:Admin {active: true, age: 42, name: 'Ann', score: 0.123456789, tags: ['a', 'b']}",
                               ":Node {active: true, name: 'O'Brien \\ \"Co\"', nick name: 'Bo', score: 3.0}",
                               ":Node {}",
                           }));
    EXPECT_EQ(graph.edges, (std::vector<std::string>{
                               "Ann -[:KNOWS {since: 2020}]-> O'Brien \\ \"Co\"",
                               "O'Brien \\ \"Co\" -[:LIKES A LOT {note: 'x'}]-> Ann",
                           }));
}

// Every stored node and relationship of the file at path as its record
// reads: ids, labels or type, ends, chain links and properties.
std::vector<std::string> storedRecords(const std::string& path) {
    Database db(path, storage::OpenMode::OPEN_EXISTING, 64);
    db.open();
    const storage::DataManager& dm = *db.getStorage()->getDataManager();
    const int64_t all = std::numeric_limits<int64_t>::max();
    std::vector<std::string> rows;
    // Nodes go into the rows before edges, both by id, so a position in the result tells which
    // record it is.
    for (const Node& node : dm.getNodesInRange(1, all, 1u << 20)) {
        std::string labels;
        for (int64_t token : node.getLabelIds()) labels += ":" + dm.resolveTokenName(token);
        rows.push_back("node " + std::to_string(node.getId()) + labels + " out " +
                       std::to_string(node.getFirstOutEdgeId()) + " in " + std::to_string(node.getFirstInEdgeId()) +
                       " " + describe(dm.getNodeProperties(node.getId())));
    }
    for (const Edge& edge : dm.getEdgesInRange(1, all, 1u << 20)) {
        rows.push_back("edge " + std::to_string(edge.getId()) + " " + std::to_string(edge.getSourceNodeId()) + " -[:" +
                       dm.resolveTokenName(edge.getTypeId()) + "]-> " + std::to_string(edge.getTargetNodeId()) +
                       " out " + std::to_string(edge.getPrevOutEdgeId()) + "<>" +
                       std::to_string(edge.getNextOutEdgeId()) + " in " + std::to_string(edge.getPrevInEdgeId()) +
                       "<>" + std::to_string(edge.getNextInEdgeId()) + " " +
                       describe(dm.getEdgeProperties(edge.getId())));
    }
    return rows;
}

// A new database takes its relationships in one write at the end; an
// existing one through the data manager's batches. Both must store the same
// records: ids, chain links and chain order.
TEST_F(ImportCommandTest, NewAndExistingDatabasesStoreTheSameChains) {
    const std::string nodes = write("n.csv",
                                    "id:ID,name,:LABEL\n"
                                    "a,Ann,Person\nb,Bob,Person\nc,Cy,Person;Admin\nd,Di,\nl,Lone,Person\ne,Ed,\n");
    const std::string knows = write("knows.csv",
                                    ":START_ID,:END_ID,:TYPE,since:int\n"
                                    "a,b,KNOWS,2001\na,b,KNOWS,2002\nb,a,KNOWS,\na,a,SELF,7\nc,a,KNOWS,\n"
                                    "a,c,LIKES,\nb,b,SELF,\nd,a,KNOWS,2003\na,d,LIKES,\na,a,SELF,\n");
    // The ids come from the CSV node file, and the three relationships follow the ten of
    // knows.csv, so they get the ids 11 to 13.
    const std::string more = write("more.jsonl",
                                   "{\"_start\": \"e\", \"_end\": \"a\", \"_type\": \"KNOWS\"}\n"
                                   "{\"_start\": \"a\", \"_end\": \"e\", \"_type\": \"KNOWS\"}\n"
                                   "{\"_start\": \"c\", \"_end\": \"c\", \"_type\": \"SELF\"}\n");
    const std::vector<std::string> args{"--nodes", nodes, "--rels", knows, more};

    const ImportRun fresh = import(args);
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
    const std::vector<std::string> bulk = storedRecords(dbPath);

    // The second run uses the same path, but finds an empty database there, which sends the import
    // down the other route.
    std::filesystem::remove(dbPath);
    {
        // The block ends the database's life before the import starts, since an import into a
        // database that is still open is refused.
        Database empty(dbPath, storage::OpenMode::OPEN_OR_CREATE, 64);
        empty.open();
    }
    const ImportRun existing = import(args);
    ASSERT_EQ(existing.exitCode, 0) << existing.err;
    EXPECT_EQ(existing.out, fresh.out);
    EXPECT_EQ(bulk, storedRecords(dbPath));
    // Newest first: Ann's chains, and a self-loop in both of them.
    EXPECT_EQ(bulk.front(), "node 1:Person out 12 in 11 {name: 'Ann'}");
    // Six nodes come first, so index 6 + 3 is edge 4, Ann's first self-loop. Newest first, her
    // outgoing chain is 12, 10, 9, 6, 4, 2, 1 and her incoming one is 11, 10, 8, 5, 4, 3. That
    // puts edge 4 between 6 and 2 in the one and between 5 and 3 in the other.
    EXPECT_EQ(bulk[6 + 3], "edge 4 1 -[:SELF]-> 1 out 6<>2 in 5<>3 {since: 7}");
}

// Every type the header grammar names converts its column, in either letter
// case; the empty type is text.
TEST_F(ImportCommandTest, EveryKnownColumnTypeIsAccepted) {
    // The column is the header cell, the field its one value, and stored the value as repr()
    // writes it. There the quotes tell the text '7' from the integer 7, and 1.0 tells a double
    // from the integer 1.
    struct Case {
        std::string column, field, stored;
    };
    const std::vector<Case> cases = {
        {"v:int", "7", "7"},           {"v:INTEGER", "7", "7"},          {"v:long", "7", "7"},
        {"v:float", "2.5", "2.5"},     {"v:Double", "2.5", "2.5"},       {"v:boolean", "1", "true"},
        {"v:string", "7", "'7'"},      {"v:", "7", "'7'"},               {"v", "7", "'7'"},
        {"v:int[]", "1;2", "[1, 2]"},  {"v:LONG[]", "1", "[1]"},         {"v:integer[]", "3", "[3]"},
        {"v:float[]", "1.5", "[1.5]"}, {"v:double[]", "1;2", "[1.0, 2.0]"}, {"v:boolean[]", "0;1", "[false, true]"},
        {"v:string[]", "a;b", "['a', 'b']"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        // Without the removal each case would add its node to those of the cases before it, and
        // the comparison with a single node would fail.
        std::filesystem::remove(dbPath);
        const ImportRun run = import({"--nodes", write("n.csv", "id:ID," + c.column + "\na," + c.field + "\n")});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(readBack().nodes, std::vector<std::string>{":Node {v: " + c.stored + "}"});
    }
}

// A misspelt type would import the column as text without a word.
TEST_F(ImportCommandTest, UnknownColumnTypesEndTheRunAndLeaveNoDatabase) {
    // This text starts inside the quotes around the type: each case supplies the message up to the
    // offending type, and this closes the quote and lists the accepted ones.
    const std::string known =
        "' is unknown; the known types are int, integer, long, float, double, boolean and string, and lists of them "
        "such as int[].\n";
    const std::string twoNodes = write("two.csv", "id:ID\na\nb\n");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string typo = write("typo.csv", "id:ID,age:itn\na,abc\n");
    const std::string list = write("list.csv", "id:ID,name,tags:strng[]\na,Ann,x\n");
    const std::string nested = write("nested.csv", "id:ID,m:int[][]\na,1\n");
    const std::string bare = write("bare.csv", "id:ID,m:[]\na,1\n");
    const std::string date = write("date.csv", "id:ID,born:date\na,2020-01-01\n");
    // The cell since:TYPE has a name before its colon, so it is a property column with the unknown
    // type TYPE and not a second :TYPE column.
    const std::string rels = write("r.csv", ":START_ID,:END_ID,:TYPE,since:TYPE\na,b,R,2020\n");
    const std::vector<Case> cases = {
        {{"--nodes", typo}, typo + " line 1, column 2 (age:itn): the type 'itn" + known},
        {{"--nodes", list}, list + " line 1, column 3 (tags:strng[]): the type 'strng[]" + known},
        {{"--nodes", nested}, nested + " line 1, column 2 (m:int[][]): the type 'int[][]" + known},
        {{"--nodes", bare}, bare + " line 1, column 2 (m:[]): the type '[]" + known},
        {{"--nodes", date}, date + " line 1, column 2 (born:date): the type 'date" + known},
        {{"--nodes", twoNodes, "--rels", rels},
         rels + " line 1, column 4 (since:TYPE): the type 'TYPE" + known},
    };
    for (const Case& c : cases) {
        // A header that cannot be used is no bad entry, so the flag must change neither the
        // message nor the exit code. In the last case the node file is fine and only the
        // relationship file fails, and still no database may remain.
        for (bool skip : {false, true}) {
            SCOPED_TRACE(c.error + (skip ? " with --skip-bad-entries" : ""));
            std::vector<std::string> args = c.args;
            if (skip) args.push_back("--skip-bad-entries");
            const ImportRun run = import(args);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, "Import error: " + c.error);
            EXPECT_EQ(databaseFiles(), std::vector<std::string>{});
        }
    }
}

// A header the importer does not understand ends the run at once, naming
// the cell or the missing columns and the columns a header holds.
TEST_F(ImportCommandTest, HeadersNotUnderstoodNameTheColumnsAHeaderHolds) {
    const std::string nodeColumns =
        "a node file's header holds an id column (:ID, name:ID or :ID(group)), :LABEL columns and property columns "
        "written name or name:type.\n";
    const std::string relationshipColumns =
        "a relationship file's header holds :START_ID and :END_ID columns (with a group as :START_ID(group)), a "
        ":TYPE column and property columns written name or name:type.\n";
    const std::string twoNodes = write("two.csv", "id:ID\na\nb\n");
    // A cell without a colon is a valid property column, so none of these three can be refused on
    // its own. The message has to name the columns that are missing instead.
    const std::string renamed = write("renamed.csv", "from,to,type\na,b,R\n");
    const std::string untyped = write("untyped.csv", ":START_ID,:END_ID,kind\na,b,R\n");
    // The case of a special column matters: :label is refused here, while property types are
    // accepted in either case, as v:INTEGER is in the test above.
    const std::string lowerCase = write("lower.csv", "id:ID,:label\na,Person\n");
    const std::string extra = write("extra.csv", ":START_ID,:END_ID,:TYPE,:weight\na,b,R,1\n");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--nodes", twoNodes, "--rels", renamed},
         renamed + " line 1: the header (from, to, type) has no :START_ID, :END_ID or :TYPE column; " +
             relationshipColumns},
        {{"--nodes", twoNodes, "--rels", untyped},
         untyped + " line 1: the header (:START_ID, :END_ID, kind) has no :TYPE column; " + relationshipColumns},
        {{"--nodes", twoNodes, "--rels", twoNodes},
         twoNodes + " line 1: the header (id:ID) has no :START_ID, :END_ID or :TYPE column; " + relationshipColumns},
        {{"--nodes", lowerCase}, lowerCase + " line 1, column 2 (:label): the column is not understood; " + nodeColumns},
        {{"--nodes", twoNodes, "--rels", extra},
         extra + " line 1, column 4 (:weight): the column is not understood; " + relationshipColumns},
    };
    for (const Case& c : cases) {
        // As with unknown types, both settings of the flag must end in the same error and leave no
        // file.
        for (bool skip : {false, true}) {
            SCOPED_TRACE(c.error + (skip ? " with --skip-bad-entries" : ""));
            std::vector<std::string> args = c.args;
            if (skip) args.push_back("--skip-bad-entries");
            const ImportRun run = import(args);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, "Import error: " + c.error);
            EXPECT_EQ(databaseFiles(), std::vector<std::string>{});
        }
    }
}

// A database that cannot be opened or created says why, under the path the
// user gave: never under the copy the import works in.
TEST_F(ImportCommandTest, ADatabaseThatCannotBeOpenedOrCreatedSaysWhy) {
    const std::string nodes = write("n.csv", "id:ID\na\n");
    // Calls the import without the command line and returns what it wrote to stderr. Failure has
    // to come back as false, not as an exception. Stdout is captured as well, and its text thrown
    // away, so that progress lines stay out of the test's own output.
    auto importInto = [&](const std::string& database) {
        ImportOptions options;
        options.databasePath = database;
        options.nodeFiles = {nodes};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(runImportChecked(options));
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    };
    // The two paths fail for different reasons: here the folder is missing, while below a regular
    // file stands where a folder is needed. The system's own wording must come through for each.
    const std::string missingFolder = dir.file("nodir/x.db");
    EXPECT_EQ(importInto(missingFolder),
              "Import error: Cannot create database file " + missingFolder + ": No such file or directory\n");
    EXPECT_EQ(importInto(nodes + "/x.db"), "Import error: Cannot create database file " + nodes + "/x.db: Not a directory\n");

    // A file cut back to its header: the damage is reported of the
    // database, whose bytes stay as they were.
    ASSERT_EQ(import({"--nodes", nodes}).exitCode, 0);
    // The 128 bytes that remain are the header, which still describes the node data that was cut
    // off behind it.
    std::filesystem::resize_file(dbPath, 128);
    const std::string before = bytesOf(dbPath);
    const std::string damaged = importInto(dbPath);
    EXPECT_TRUE(damaged.starts_with("Import error: Database integrity error: the file header of " + dbPath + " "))
        << damaged;
    // ".import-" is part of the copy's name, so its absence shows that the message speaks of the
    // path the user gave.
    EXPECT_EQ(damaged.find(".import-"), std::string::npos) << damaged;
    EXPECT_TRUE(bytesOf(dbPath) == before);

    // A database its user may not write (root passes permission bits: the
    // import runs as an unprivileged user, in a folder it may write).
    std::filesystem::remove(dbPath);
    ASSERT_EQ(import({"--nodes", nodes}).exitCode, 0);
    namespace fs = std::filesystem;
    fs::permissions(dbPath, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // With the folder open to everyone, the refusal can come only from the permission bits of the
    // database file.
    fs::permissions(dir.path(), fs::perms::all);
    EXPECT_EQ(test::textAsUnprivileged([&] { return importInto(dbPath); }),
              "Import error: Cannot open database file " + dbPath + ": Permission denied\n");
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{"graph.db"});
}

TEST_F(ImportCommandTest, IdsResolveWithinTheirGroupAndRepeatsAreBadEntries) {
    // The id 1 is used for Ann in the group Person and for Alien in the group Movie, which is no
    // clash. Only the 1 in again.csv, which belongs to Person once more, is a repeat.
    const std::string people = write("people.csv", ":ID(Person),name\n1,Ann\n2,Bob\n");
    const std::string movies = write("movies.csv", "movieId:ID(Movie),name\n1,Alien\n");
    const std::string again = write("again.csv", "person:ID(Person),name\n3,Cy\n1,Ann again\n4,Di\n");
    // Each end is looked up in the group its header cell names, so the row 2,1 joins Bob to Alien
    // and not Bob to Ann.
    const std::string acted = write("acted.csv", ":START_ID(Person),:END_ID(Movie),:TYPE\n2,1,ACTED_IN\n4,1,ACTED_IN\n");
    const std::string repeat =
        again + " line 3, column 1 (person:ID(Person)): the node id '1' is already used in id group 'Person'.\n";
    const std::string warning = "Warning: skipping node: " + repeat;

    // The flag drops only the repeated row. Di, on the row after it, is stored under the id 4, and
    // the relationship that starts at 4 finds her.
    const ImportRun skipped = import({"--nodes", people, movies, again, "--rels", acted, "--skip-bad-entries"});
    EXPECT_EQ(skipped.exitCode, 0);
    EXPECT_EQ(skipped.err, warning);
    EXPECT_TRUE(skipped.out.ends_with(summary(5, 2, 6, 1))) << skipped.out;
    const Graph graph = readBack();
    EXPECT_EQ(graph.nodes, (std::vector<std::string>{":Node {name: 'Ann'}", ":Node {name: 'Bob'}",
                                                     ":Node {name: 'Alien'}", ":Node {name: 'Cy'}",
                                                     ":Node {name: 'Di'}"}));
    EXPECT_EQ(graph.edges,
              (std::vector<std::string>{"Bob -[:ACTED_IN {}]-> Alien", "Di -[:ACTED_IN {}]-> Alien"}));

    std::filesystem::remove(dbPath);
    const ImportRun failed = import({"--nodes", people, movies, again, "--rels", acted});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, "Import error: " + repeat);
    EXPECT_EQ(failed.out.find("Import complete"), std::string::npos);
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{});  // Cy, before the repeat, went with the run

    std::filesystem::remove(dbPath);
    // A plain :ID column puts its ids in the default group, and the message then says so in place
    // of a group name.
    const std::string plain = write("plain.csv", ":ID,name\nx,A\nx,B\n");
    EXPECT_EQ(import({"--nodes", plain}).err,
              "Import error: " + plain + " line 3, column 1 (:ID): the node id 'x' is already used in the default id "
              "group.\n");
}

TEST_F(ImportCommandTest, BadEntriesAreSkippedWithTheFlagAndEndTheRunWithout) {
    // Each case holds exactly one bad entry among good ones, so one run with the flag must skip
    // one entry and one run without it must stop there.
    struct Case {
        std::string what;
        std::string nodesName, nodes;
        std::string relsName, rels;
        std::string warning;  // the prefix of the warning line; empty: skipped without one
        std::string message;  // {nodes} and {rels} stand for the files' paths
    };
    const std::string node = "Warning: skipping node: ";
    const std::string relationship = "Warning: skipping relationship: ";
    const std::string twoNodes = "id:ID\na\nb\n";
    const std::vector<Case> cases = {
        // Each names its file, line and, where one column holds it, column.
        {"short row", "n.csv", "id:ID,name\na,A\nb,B,extra\nc,C\n", "", "", "",
         "{nodes} line 3: the row has 3 fields but the header has 2."},
        {"label", "n.csv", "id:ID,:LABEL\na,Person\nb,Bad Label\n", "", "", node,
         "{nodes} line 3, column 2 (:LABEL): the label 'Bad Label' is not a valid name."},
        {"key", "n.csv", "id:ID,first name\na,\nb,Bo\n", "", "", node,
         "{nodes} line 3, column 2 (first name): the property key 'first name' is not a valid name."},
        {"seven labels", "n.csv", "id:ID,:LABEL\na,A\nb,A;B;C;D;E;F;G\n", "", "", node,
         "{nodes} line 3: a node carries at most 6 labels."},
        {"unresolved end", "n.csv", twoNodes, "r.csv", ":START_ID,:END_ID,:TYPE\na,b,R\na,zz,R\n", relationship,
         "{rels} line 3, column 2 (:END_ID): cannot resolve the relationship a -> zz: no node of this import has the "
         "id 'zz' in the default id group."},
        {"unresolved start", "n.csv", "id:ID(G)\na\nb\n", "r.csv", ":TYPE,:END_ID(G),:START_ID(G)\nR,a,b\nR,b,zz\n",
         relationship,
         "{rels} line 3, column 3 (:START_ID(G)): cannot resolve the relationship zz -> b: no node of this import has "
         "the id 'zz' in id group 'G'."},
        {"no type", "n.csv", twoNodes, "r.csv", ":START_ID,:END_ID,:TYPE\na,b,R\nb,a,\n", relationship,
         "{rels} line 3, column 3 (:TYPE): the relationship type is missing."},
        {"short relationship", "n.csv", twoNodes, "r.csv", ":START_ID,:END_ID,:TYPE\na,b,R\na,b\n", "",
         "{rels} line 3: the row has 2 fields but the header has 3."},
        {"not json", "n.jsonl", "{\"_id\": \"a\"}\nnot json\n", "", "", "Warning: skipping JSONL node: ",
         "{nodes} line 2: the line is not a JSON object (expected '{' at column 1)."},
        {"repeated jsonl id", "n.jsonl", "{\"_id\": \"a\"}\n\n{\"_id\": \"a\"}\n", "", "",
         "Warning: skipping JSONL node: ", "{nodes} line 3: the node id 'a' is already used in the default id group."},
        {"unresolved jsonl", "n.jsonl", "{\"_id\": \"a\"}\n{\"_id\": \"b\"}\n", "r.jsonl",
         "{\"_start\": \"a\", \"_end\": \"b\", \"_type\": \"R\"}\n{\"_start\": \"a\", \"_end\": \"q\", \"_type\": \"R\"}\n", "",
         "{rels} line 2: cannot resolve the relationship a -> q: no node of this import has the id 'q' in the default "
         "id group."},
        // A field not of its column's type names its file, line, column and value.
        {"bad int", "n.csv", "id:ID,name,age:int\na,A,42\nb,B,abc\n", "", "", node,
         "{nodes} line 3, column 3 (age:int): 'abc' is not an integer."},
        {"bad float", "n.csv", "id:ID,score:float\na,0.5\n\"b\nb\",1.5x\n", "", "", node,
         "{nodes} line 3, column 2 (score:float): '1.5x' is not a number."},
        {"bad boolean", "n.csv", "id:ID,active:boolean,:LABEL\na,true,P\nb,yes,P\n", "", "", node,
         "{nodes} line 3, column 2 (active:boolean): 'yes' is not a boolean (true, false, 1 or 0)."},
        {"bad list element", "n.csv", "id:ID,ids:long[]\na,1;2\nb,1;x\n", "", "", node,
         "{nodes} line 3, column 2 (ids:long[]): the element 'x' is not an integer in '1;x'."},
        {"bad relationship value", "n.csv", twoNodes, "r.csv", ":START_ID,:END_ID,:TYPE,since:INT\na,b,R,2020\nb,a,R,1e3\n",
         relationship, "{rels} line 3, column 4 (since:INT): '1e3' is not an integer."},
        {"jsonl type", "n.jsonl", "{\"_id\": \"a\"}\n{\"_id\": \"b\"}\n", "r.jsonl",
         "{\"_start\": \"a\", \"_end\": \"b\", \"_type\": \"R\"}\n{\"_start\": \"a\", \"_end\": \"b\", \"_type\": \"1x\"}\n",
         "Warning: skipping JSONL relationship: ", "{rels} line 2: the relationship type '1x' is not a valid name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string nodes = write(c.nodesName, c.nodes);
        std::vector<std::string> args{"--nodes", nodes};
        const std::string rels = c.relsName.empty() ? "" : write(c.relsName, c.rels);
        if (!c.relsName.empty()) args.insert(args.end(), {"--rels", rels});
        // The real paths are known only once the files are written, so the marks in the table are
        // replaced here. Only the first occurrence of each is replaced, which suffices because no
        // message names the same file twice.
        auto substitute = [&](std::string text) {
            for (const auto& [name, path] : {std::pair{std::string("{nodes}"), nodes}, std::pair{std::string("{rels}"), rels}}) {
                const size_t at = text.find(name);
                if (at != std::string::npos) text.replace(at, name.size(), path);
            }
            return text;
        };
        // Each relationship file in the table has one good relationship beside its bad one, and
        // that one must survive the skipping.
        const size_t edges = c.relsName.empty() ? 0 : 1;

        std::filesystem::remove(dbPath);
        std::vector<std::string> skipArgs = args;
        skipArgs.push_back("--skip-bad-entries");
        const ImportRun skipped = import(skipArgs);
        EXPECT_EQ(skipped.exitCode, 0);
        EXPECT_EQ(skipped.err, c.warning.empty() ? "" : c.warning + substitute(c.message) + "\n");
        // An entry that is skipped without a warning is still counted in the summary.
        EXPECT_NE(skipped.out.find("  Errors skipped:     1\n"), std::string::npos) << skipped.out;
        const Graph afterSkip = readBack();
        EXPECT_EQ(afterSkip.edges.size(), edges);

        std::filesystem::remove(dbPath);
        // The same arguments without the flag. The message is the one the warning carried, now
        // behind "Import error: ", so both ways of reporting must describe the entry alike.
        const ImportRun failed = import(args);
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_EQ(failed.err, "Import error: " + substitute(c.message) + "\n");
        EXPECT_EQ(failed.out.find("Import complete"), std::string::npos);
        // Nothing of a failed run remains: not even the database it created.
        EXPECT_EQ(databaseFiles(), std::vector<std::string>{});
    }
}

// Rows are read ahead of the one stored: a read that fails further on still
// ends the run only after the rows before it, bad ones included, have had
// their turn.
TEST_F(ImportCommandTest, AReadFailureComesAfterTheRowsBeforeIt) {
    const std::string nodes = write("n.csv", "id:ID\na\nb\n");
    const std::string rels = write("r.csv", ":START_ID,:END_ID,:TYPE\na,b,R\na,zz,R\nb,a,R\n\"a,b,R\n");
    const std::string unclosed =
        "Import error: " + rels + " line 5: the quoted field that opens on this line is never closed.\n";
    const ImportRun failed = import({"--nodes", nodes, "--rels", rels});
    EXPECT_EQ(failed.exitCode, 1);
    const std::string unresolved = rels +
                                   " line 3, column 2 (:END_ID): cannot resolve the relationship a -> zz: no node of "
                                   "this import has the id 'zz' in the default id group.\n";
    EXPECT_EQ(failed.err, "Import error: " + unresolved);
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{});

    const ImportRun skipped = import({"--nodes", nodes, "--rels", rels, "--skip-bad-entries"});
    EXPECT_EQ(skipped.exitCode, 1);
    EXPECT_EQ(skipped.err, "Warning: skipping relationship: " + unresolved + unclosed);
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{});
}

// The disk fails at some write of a new database's import, first, last or
// between: the run reports it, and neither the database nor its copy is left.
std::atomic<int> writesBeforeFault{0};
// Lets the first writesBeforeFault writes and appends pass and fails the later ones with EIO; a
// result of 0 means no fault. fetch_sub returns the value from before the subtraction, so a start
// of 2 is seen as 2, 1, 0: two calls pass and the third fails. Other operations are neither
// counted nor failed.
int failWritesFromTheNth(storage::StorageIOOperation operation, uint64_t, size_t) {
    if (operation != storage::StorageIOOperation::Write && operation != storage::StorageIOOperation::Append) return 0;
    return writesBeforeFault.fetch_sub(1) <= 0 ? EIO : 0;
}

TEST_F(ImportCommandTest, AWriteFailureLeavesNoNewDatabase) {
    std::string people = "id:ID,name\n";
    std::string knows = ":START_ID,:END_ID,:TYPE,since:int\n";
    // Node i points to node 7i mod 3000. As 7 and 3000 have no common factor, every node gets
    // exactly one outgoing and one incoming relationship.
    for (int i = 0; i < 3000; ++i) {
        people += std::to_string(i) + ",p" + std::to_string(i) + "\n";
        knows += std::to_string(i) + "," + std::to_string((i * 7) % 3000) + ",KNOWS," + std::to_string(i) + "\n";
    }
    const std::vector<std::string> args{"--nodes", write("people.csv", people), "--rels", write("knows.csv", knows)};
    auto run = [&](int fault) {
        // The counter is set before the hook goes in, and the hook is taken out as soon as the run
        // is over. Left in place, it would also count and fail the writes of databases opened
        // later.
        writesBeforeFault = fault;
        storage::setStorageIOFaultHookForTesting(failWritesFromTheNth);
        const ImportRun result = import(args);
        storage::setStorageIOFaultHookForTesting(nullptr);
        return result;
    };
    // The first run only measures. The counter starts far too high to run out, so what it has lost
    // afterwards is the number of writes a whole import makes: a run of 10 writes would leave it
    // 10 lower.
    const int writes = std::numeric_limits<int>::max() - 1;
    ASSERT_EQ(run(writes).exitCode, 0);
    const int made = writes - writesBeforeFault;
    // With at least three writes, the fault positions 0, made / 2 and made - 1 used below are
    // three different ones.
    ASSERT_GT(made, 2);
    EXPECT_EQ(readBack().edges.size(), 3000u);
    std::filesystem::remove(dbPath);
    // The failed run lets go of its database: no descriptor stays open.
    const auto openDescriptors = [] {
        // On Linux /proc/self/fd has one entry for each open descriptor. The listing itself holds
        // one while it runs, but it does so in both counts, so the comparison is not affected.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    // The value is the number of writes let through: with 0 the first write fails, and with made -
    // 1 only the last one does.
    for (const int fault : {0, made / 2, made - 1}) {
        SCOPED_TRACE(fault);
        const auto descriptors = openDescriptors();
        const ImportRun failed = run(fault);
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_NE(failed.err.find("Import error: "), std::string::npos) << failed.err;
        EXPECT_EQ(failed.out.find("Import complete"), std::string::npos);
        EXPECT_EQ(databaseFiles(), std::vector<std::string>{});
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

TEST_F(ImportCommandTest, JsonLinesNodesShareTheDefaultGroupWithCsvRelationships) {
    // The numeric id 7 is matched by the text "7" in both relationship files. The field "name" of
    // the first node is not stored. The blank line and the carriage return at the end are passed
    // over, and the node without an _id is still created.
    const std::string nodes = write("nodes.jsonl",
                                    "{\"_id\": 7, \"_labels\": [\"Person\", \"Admin\"], \"name\": \"ignored\"}\n"
                                    "{\"_id\": \"x\\\"y\", \"_labels\": []}\n"
                                    "\n"
                                    "{\"_labels\": [\"Loner\"]}\r\n");
    const std::string jsonRels = write("rels.jsonl", "{\"_start\": \"7\", \"_end\": \"x\\\"y\", \"_type\": \"KNOWS\"}\n");
    // The quote in x"y stands inside an unquoted CSV field and is an ordinary character there, so
    // it matches the id that the JSON lines write with an escaped quote.
    const std::string csvRels = write("rels.csv", ":START_ID,:END_ID,:TYPE,w:double\nx\"y,7,BACK,2.5\n");
    const ImportRun run = import({"--nodes", nodes, "--rels", jsonRels, csvRels});
    EXPECT_EQ(run.err, "");
    // The one property set is w, on the CSV relationship.
    EXPECT_EQ(run.out, "Importing nodes...\n  " + nodes + " (format: jsonl)\nImporting relationships...\n  " +
                           jsonRels + " (format: jsonl)\n  " + csvRels + " (format: csv)\n" + summary(3, 2, 1));
    const Graph graph = readBack();
    EXPECT_EQ(graph.nodes, (std::vector<std::string>{":Person:Admin {}", ":Node {}", ":Loner {}"}));
    EXPECT_EQ(graph.edges, (std::vector<std::string>{":Node -[:BACK {w: 2.5}]-> :Person:Admin",
                                                     ":Person:Admin -[:KNOWS {}]-> :Node"}));
}

TEST_F(ImportCommandTest, FormatOptionOverridesTheFileNameOrIsRefused) {
    // Both files hold the other format than their names suggest, so the imports can succeed only
    // if the option outweighs the name.
    const std::string jsonInCsv = write("data.csv", "{\"_id\": \"a\", \"_labels\": [\"J\"]}\n");
    const std::string csvInJsonl = write("data.jsonl", ":ID,:LABEL\nb,C\n");
    const ImportRun asJsonl = import({"--nodes", jsonInCsv, "--format", "jsonl"});
    EXPECT_NE(asJsonl.out.find("  " + jsonInCsv + " (format: jsonl)\n"), std::string::npos);
    const ImportRun asCsv = import({"--nodes", csvInJsonl, "--format", "csv"});
    EXPECT_NE(asCsv.out.find("  " + csvInJsonl + " (format: csv)\n"), std::string::npos);
    // Both runs went into the same database, so J from the first comes before C from the second.
    EXPECT_EQ(readBack().nodes, (std::vector<std::string>{":J {}", ":C {}"}));

    std::filesystem::remove(dbPath);
    // An unknown format must be refused before anything is printed and before a database is
    // created.
    const ImportRun refused = import({"--nodes", jsonInCsv, "--format", "xml"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(std::filesystem::exists(dbPath));
}

TEST_F(ImportCommandTest, FilesThatCannotBeReadEndTheRunWhateverTheFlag) {
    const std::string empty = write("empty.csv", "");
    const std::string headerOnly = write("header.csv", ":ID,name\n");
    // The paths lead to different system errors: one where nothing exists, one that uses a regular
    // file as a folder, and a folder given as an input file. In the second case the node file is
    // in order and the run fails only at its relationship file.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--nodes", empty}, "Import error: Empty CSV file: " + empty + "\n"},
        {{"--nodes", headerOnly, "--rels", empty}, "Import error: Empty CSV file: " + empty + "\n"},
        {{"--nodes", dir.file("missing.csv")},
         "Import error: Cannot open CSV file " + dir.file("missing.csv") + ": No such file or directory\n"},
        {{"--nodes", dir.file("missing.jsonl")},
         "Import error: Cannot open JSONL file " + dir.file("missing.jsonl") + ": No such file or directory\n"},
        {{"--nodes", dir.file("empty.csv/x.csv")},
         "Import error: Cannot open CSV file " + dir.file("empty.csv/x.csv") + ": Not a directory\n"},
        {{"--nodes", dir.path().string()}, "Import error: Cannot open CSV file " + dir.path().string() + ": Is a directory\n"},
        {{"--nodes", dir.path().string(), "--format", "jsonl"},
         "Import error: Cannot open JSONL file " + dir.path().string() + ": Is a directory\n"},
        // An endless line ends the run at the line limit instead of taking all memory.
        {{"--nodes", "/dev/zero"}, "Import error: /dev/zero line 1 is longer than 64 MiB.\n"},
        {{"--nodes", "/dev/zero", "--format", "jsonl"}, "Import error: /dev/zero line 1 is longer than 64 MiB.\n"},
    };
    for (const auto& [args, error] : cases) {
        // The flag is tried both ways because input that cannot be read is no bad entry and must
        // end the run either way.
        for (bool skip : {false, true}) {
            std::vector<std::string> all = args;
            if (skip) all.push_back("--skip-bad-entries");
            const ImportRun run = import(all);
            EXPECT_EQ(run.exitCode, 1) << error;
            EXPECT_EQ(run.err, error);
            EXPECT_EQ(databaseFiles(), std::vector<std::string>{}) << error;
        }
    }
    // Unlike an empty file, a header without rows is valid input: the run succeeds with all counts
    // at 0, and readBack() finds a database with no nodes in it.
    const ImportRun nothing = import({"--nodes", headerOnly});
    EXPECT_EQ(nothing.exitCode, 0);
    EXPECT_TRUE(nothing.out.ends_with(summary(0, 0, 0)));
    EXPECT_TRUE(readBack().nodes.empty());
}

TEST_F(ImportCommandTest, ArrayDelimiterSplitsListsButNotLabels) {
    // With '|' as the delimiter the field 1|2|3 splits into three integers, while the labels A;B
    // are still split at the semicolon.
    const std::string nodes = write("n.csv", "id:ID,tags:int[],:LABEL\na,1|2|3,A;B\n");
    EXPECT_EQ(import({"--nodes", nodes, "--array-delimiter", "|"}).exitCode, 0);
    EXPECT_EQ(readBack().nodes, (std::vector<std::string>{":A:B {tags: [1, 2, 3]}"}));
}

TEST_F(ImportCommandTest, ImportAddsToAnExistingDatabase) {
    const std::string nodes = write("n.csv", "id:ID,name\na,Ann\n");
    ASSERT_EQ(import({"--nodes", nodes}).exitCode, 0);
    // Uses the id "a" of the first run again. That is no repeat, because only ids of the same run
    // are compared.
    const std::string more = write("m.csv", "id:ID,name\na,Bea\n");
    const std::string rels = write("r.csv", ":START_ID,:END_ID,:TYPE\na,a,SELF\n");
    const ImportRun run = import({"--nodes", more, "--rels", rels});
    EXPECT_EQ(run.err, "");
    const Graph graph = readBack();
    EXPECT_EQ(graph.nodes, (std::vector<std::string>{":Node {name: 'Ann'}", ":Node {name: 'Bea'}"}));
    // The id map belongs to one run: "a" now names Bea.
    EXPECT_EQ(graph.edges, (std::vector<std::string>{"Bea -[:SELF {}]-> Bea"}));
}

// A run that fails leaves the database byte for byte as it was, whether it
// fails at its first file, part way through one, or among the relationships.
TEST_F(ImportCommandTest, FailedImportLeavesAnExistingDatabaseAsItWas) {
    const std::string first = write("first.csv", "id:ID,name\na,Ann\nb,Bob\n");
    const std::string knows = write("knows.csv", ":START_ID,:END_ID,:TYPE\na,b,KNOWS\n");
    ASSERT_EQ(import({"--nodes", first, "--rels", knows}).exitCode, 0);
    const Graph graphBefore = readBack();

    // Four of the five cases import this good file first, so the run has already taken in nodes by
    // the time it fails.
    const std::string fine = write("fine.csv", "id:ID,name\nc,Cy\nd,Di\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"duplicate id", {"--nodes", fine, write("dup.csv", "id:ID,name\ne,Ed\ne,Eve\n")}},
        {"bad json line", {"--nodes", write("n.jsonl", "{\"_id\": \"x\"}\n{oops\n")}},
        {"value not of its type", {"--nodes", fine, write("typed.csv", "id:ID,age:int\ne,1\nf,x\n")}},
        {"unresolved relationship",
         {"--nodes", fine, "--rels", write("r.csv", ":START_ID,:END_ID,:TYPE\nc,d,R\nc,zz,R\n")}},
        {"missing input", {"--nodes", fine, dir.file("absent.csv")}},
    };
    for (const auto& [what, args] : cases) {
        SCOPED_TRACE(what);
        // Read anew in each round, since readBack() has opened the file since the round before.
        const std::string before = bytesOf(dbPath);
        const ImportRun run = import(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.starts_with("Import error: ")) << run.err;
        EXPECT_EQ(databaseFiles(), std::vector<std::string>{"graph.db"});
        // The bytes are compared before readBack() opens the database again, so nothing but the
        // import can account for a difference. EXPECT_TRUE also keeps a mismatch from printing two
        // whole binary files.
        EXPECT_TRUE(bytesOf(dbPath) == before);
        const Graph graph = readBack();
        EXPECT_EQ(graph.nodes, graphBefore.nodes);
        EXPECT_EQ(graph.edges, graphBefore.edges);
    }
    // After the failures the database must still accept a good import: Ann and Bob with Cy and Di
    // make four nodes.
    EXPECT_EQ(import({"--nodes", fine}).exitCode, 0);
    EXPECT_EQ(readBack().nodes.size(), 4u);
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{"graph.db"});
}

// An import beside an owner of the database is refused before it copies
// anything: the owner's writes would be copied half and then replaced.
TEST_F(ImportCommandTest, ImportIntoADatabaseInUseIsRefusedAndChangesNothing) {
    const std::string first = write("first.csv", "id:ID,name\na,Ann\n");
    ASSERT_EQ(import({"--nodes", first}).exitCode, 0);
    const std::string before = bytesOf(dbPath);
    {
        // The owner lives in the same process as the import, so the refusal has to work within a
        // process and not just between two.
        Database owner(dbPath, storage::OpenMode::OPEN_EXISTING, 64);
        owner.open();
        const ImportRun run = import({"--nodes", write("more.csv", "id:ID,name\nb,Bob\n")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
        owner.close();
    }
    // Checked after the owner has closed, so the bytes are those of a database at rest, as they
    // were when they were first read.
    EXPECT_TRUE(bytesOf(dbPath) == before);
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{"graph.db"});
    EXPECT_EQ(readBack().nodes, std::vector<std::string>{":Node {name: 'Ann'}"});
}

// A log left by a process that died after its commit is replayed into the
// file before the copy is made, so the import neither loses that work nor
// leaves the old log to be replayed over the imported file.
TEST_F(ImportCommandTest, ImportOverAnUnreplayedLogKeepsTheCommittedWork) {
    ASSERT_EQ(import({"--nodes", write("n.csv", "id:ID,name\na,Ann\n")}).exitCode, 0);
    // The child plays the process that dies. It commits a node and leaves through _exit, which
    // runs no destructors and no exit handlers, so the database is never closed and the test
    // framework does not finish a second time in the child.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        Database db(dbPath, storage::OpenMode::OPEN_EXISTING, 64);
        db.open();
        Transaction txn = db.beginTransaction();
        Node node(0, db.getStorage()->getDataManager()->getOrCreateTokenId("Logged"));
        db.getStorage()->getDataManager()->addNode(node);
        txn.commit();
        ::_exit(0);  // no close: the commit lives in the log only
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only a child that got as far as _exit(0) has committed its node; without this check a crash
    // before the commit would look like lost work later on.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(dbPath + "-wal"));

    // The repeated id makes this run fail. The logged node has to survive the failed import just
    // as it survives the successful one that follows.
    EXPECT_EQ(import({"--nodes", write("bad.csv", "id:ID\nb\nb\n")}).exitCode, 1);
    EXPECT_EQ(readBack().nodes, (std::vector<std::string>{":Node {name: 'Ann'}", ":Logged {}"}));
    EXPECT_EQ(import({"--nodes", write("m.csv", "id:ID,name\nc,Cy\n")}).exitCode, 0);
    // No graph.db-wal may be left over, as a later open would replay it over the imported file.
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{"graph.db"});
    EXPECT_EQ(readBack().nodes, (std::vector<std::string>{":Node {name: 'Ann'}", ":Logged {}", ":Node {name: 'Cy'}"}));
}

// An import in a child process whose node file is a pipe: it holds what it
// took until the test writes the file (finish) or kills it.
class BlockedImport {
public:
    // The pipe has to exist before the fork, since the child opens it as its node file. Opening a
    // pipe for reading waits until someone opens it for writing, and that is what holds the import
    // at this point.
    BlockedImport(const std::string& databasePath, const std::string& fifo) : fifo_(fifo) {
        ::mkfifo(fifo_.c_str(), 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Sends the child's stdout and stderr to /dev/null, so that its progress lines do not
            // mix with the output of the test.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ImportOptions options;
            options.databasePath = databasePath;
            options.nodeFiles = {fifo_};
            // The child leaves through _exit as soon as the import is done, so it never returns
            // into the test that the parent is running. Its exit code carries the result: 0 for
            // success, 1 for failure.
            options.format = "csv";
            ::_exit(runImportChecked(options) ? 0 : 1);
        }
        // Its copy exists once it has taken the database and opened the copy;
        // the bound only keeps a broken run from hanging the test.
        const std::string copy = storage::importCopyPath(databasePath, pid_);
        // At most 2000 waits of 10 milliseconds, about 20 seconds. Running out of time is not
        // reported here, so the tests check themselves that the copy exists.
        for (int i = 0; i < 2000 && !std::filesystem::exists(copy); ++i) ::usleep(10000);
    }

    pid_t pid() const { return pid_; }

    // The exit code of the import once it has read content.
    int finish(const std::string& content) {
        // Opening the pipe for writing lets the child go on, and the temporary stream closes at
        // the end of the statement, which gives the child its end of file. Without that it would
        // keep waiting for rows. Call either finish() or kill(), and only once, as both collect
        // the child.
        std::ofstream(fifo_) << content;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child that was ended by a signal has no exit code and gives -1, which matches neither
        // success nor failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // SIGKILL cannot be caught, so the child has no chance to tidy up. Waiting for it ensures that
    // it is gone and its files are closed before the test goes on.
    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    std::string fifo_;
    pid_t pid_ = -1;
};

// A new database's path is taken by the import before it writes anything:
// an opener meanwhile finds the database in use, so nothing it would write
// can be replaced by the import's copy.
TEST_F(ImportCommandTest, AnImportHoldsANewDatabasesPathUntilItsCopyTakesIt) {
    BlockedImport running(dbPath, dir.file("nodes.csv"));
    // Shows that the import has really taken the path and is held at its pipe; otherwise the
    // attempt to open the database below would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(storage::importCopyPath(dbPath, running.pid())));
    {
        Database other(dbPath, storage::OpenMode::OPEN_OR_CREATE, 64);
        try {
            // The mode would allow the creation of a database, so only the import's hold on the
            // path can make this fail.
            other.open();
            ADD_FAILURE() << "a second owner opened the database during the import";
            other.close();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
        }
    }
    // The copy of a live import stays.
    EXPECT_EQ(storage::removeAbandonedImportCopies(dbPath), 0u);
    // The refused opener and the search for abandoned copies must have left the import's files
    // alone, since it still has to finish and put its copy in place.
    EXPECT_EQ(running.finish("id:ID,name\na,Ann\n"), 0);
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{"graph.db"});
    EXPECT_EQ(readBack().nodes, std::vector<std::string>{":Node {name: 'Ann'}"});
}

// What a killed import leaves beside the database (its copy, and for a new
// database the empty file holding its place) goes at the next open or
// import, which then find the database as it was before the import.
TEST_F(ImportCommandTest, AKilledImportLeavesNothingForTheNextOpenOrImport) {
    // Whether a database was there before the killed import, and whether an import or a plain open
    // comes after it. The table holds all four combinations.
    struct Case {
        bool existing;
        bool thenImport;
    };
    const std::vector<Case> cases = {{false, false}, {false, true}, {true, false}, {true, true}};
    int round = 0;
    for (const Case& c : cases) {
        const std::string name = std::string(c.existing ? "existing" : "new") + (c.thenImport ? ", import" : ", open");
        std::filesystem::remove(dbPath);
        // Collects the nodes that must be there at the end. The killed import never adds to it.
        std::vector<std::string> expected;
        if (c.existing) {
            ASSERT_EQ(import({"--nodes", write("a.csv", "id:ID,name\na,Ann\n")}).exitCode, 0) << name;
            expected.push_back(":Node {name: 'Ann'}");
        }
        // Each round needs a pipe name of its own, because mkfifo fails on a path that exists and
        // the earlier pipes stay in the directory.
        BlockedImport killed(dbPath, dir.file("pipe" + std::to_string(round++) + ".csv"));
        killed.kill();
        // Makes sure that the killed import did leave its copy behind, so that the next step has
        // something to remove.
        ASSERT_TRUE(std::filesystem::exists(storage::importCopyPath(dbPath, killed.pid()))) << name;

        if (c.thenImport) {
            EXPECT_EQ(import({"--nodes", write("b.csv", "id:ID,name\nb,Bob\n")}).exitCode, 0) << name;
            expected.push_back(":Node {name: 'Bob'}");
        } else {
            // When there was no database before, at most the empty file that held its place is
            // found here. Opening must turn that into a new database, in which readBack() then
            // finds no nodes.
            Database opened(dbPath, storage::OpenMode::OPEN_OR_CREATE, 64);
            opened.open();
            opened.close();
        }
        EXPECT_EQ(databaseFiles(), std::vector<std::string>{"graph.db"}) << name;
        EXPECT_EQ(readBack().nodes, expected) << name;
    }
}

// Refuses nodes whose name is "bad" and edges of type token 'refused'.
class RefusingValidator : public storage::constraints::IEntityValidator {
public:
    explicit RefusingValidator(int64_t refusedType) : refusedType_(refusedType) {}
    // A validator refuses an entry by throwing and accepts it by returning. Nodes without a name
    // are accepted.
    void validateNodeInsert(const Node&, const PropertyMap& properties) override {
        const auto name = properties.find("name");
        if (name != properties.end() && name->second == PropertyValue("bad")) {
            throw std::runtime_error("Node named bad refused.");
        }
    }
    void validateEdgeInsert(const Edge& edge, const PropertyMap&) override {
        if (edge.getTypeId() == refusedType_) throw std::runtime_error("Edge type refused.");
    }

private:
    int64_t refusedType_;
};

TEST_F(ImportCommandTest, BatchRefusedByAValidatorIsRedoneEntryByEntry) {
    const std::string nodes = write("n.csv", "id:ID,name\na,ok1\nb,bad\nc,ok2\n");
    const std::string rels = write("r.csv", ":START_ID,:END_ID,:TYPE\na,c,FINE\nc,a,NOPE\nc,a,FINE\n");
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skipping" : "failing");
        std::filesystem::remove(dbPath);
        {
            // The test opens the database itself and calls the import functions directly, because
            // the validator has to be registered on the data manager of the database that takes
            // the entries.
            Database db(dbPath, storage::OpenMode::OPEN_OR_CREATE, 64);
            db.open();
            storage::DataManager& dm = *db.getStorage()->getDataManager();
            // Creating the token for NOPE here fixes its id before the import meets the name, so
            // the validator can compare ids.
            dm.getObserverManager().registerValidator(
                std::make_shared<RefusingValidator>(dm.getOrCreateTokenId("NOPE")));
            // Both calls must share this state: the node import fills the id map, and the
            // relationship import looks its ends up in it.
            ImportState state;
            testing::internal::CaptureStderr();
            if (skip) {
                importNodesCsv(db, nodes, state, ";", true);
                importRelationshipsCsv(db, rels, state, ";", true);
                EXPECT_EQ(testing::internal::GetCapturedStderr(),
                          "Warning: skipping node: " + nodes + " line 3: Node named bad refused.\n"
                          "Warning: skipping relationship: " + rels + " line 3: Edge type refused.\n");
                EXPECT_EQ(state.nodesCreated, 2u);
                EXPECT_EQ(state.relationshipsCreated, 2u);
                EXPECT_EQ(state.errorsSkipped, 2u);
                // The empty key is the default id group. The refused node's id must not stay in
                // the map, or a relationship could later be resolved to a node that was never
                // stored.
                EXPECT_EQ(state.idMap[""].count("b"), 0u);
            } else {
                EXPECT_THROW(importNodesCsv(db, nodes, state, ";", false), std::runtime_error);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                // Only ok1, on the row before the refused one, has been stored; ok2 after it is
                // never reached. These functions write into the open database and not into a copy,
                // so ok1 is still there when the file is read back.
                EXPECT_EQ(state.nodesCreated, 1u);
            }
        }
        const Graph graph = readBack();
        if (skip) {
            EXPECT_EQ(graph.nodes, (std::vector<std::string>{":Node {name: 'ok1'}", ":Node {name: 'ok2'}"}));
            EXPECT_EQ(graph.edges, (std::vector<std::string>{"ok1 -[:FINE {}]-> ok2", "ok2 -[:FINE {}]-> ok1"}));
        } else {
            EXPECT_EQ(graph.nodes, (std::vector<std::string>{":Node {name: 'ok1'}"}));
        }
    }
}

}  // namespace
}  // namespace graph::cli
