/*
 * Runs the shell's debug commands against a small database saved on disk and checks the text they
 * print. The fixture creates and flushes the database, and run() hands one line to the handler
 * while capturing stdout and stderr apart, so a test can tell a report from an error. Some tests
 * leave changes unsaved, close the database, or overwrite bytes of its file while it is open, to
 * see how the inspection reacts. The last test formats property maps directly and needs no
 * database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "core/property_value.hpp"
#include "database/database.hpp"
#include "shell/database_inspector.hpp"
#include "shell/debug_command_handler.hpp"
#include "storage/file/storage_io.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::cli {
namespace {

struct Output {
    std::string out;
    std::string err;
};

// Counts matches that do not overlap, as the search goes on behind the end of each match. The
// piece must not be empty, since the search would then never move forward.
size_t countOf(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// A small saved database: a labelled node with properties, an unlabelled
// node, and a stored configuration.
class DebugCommandTest : public testing::Test {
protected:
    DebugCommandTest() : db(dir.file("graph.db"), storage::OpenMode::OPEN_OR_CREATE, 64), handler(db) {
        db.open();
        storage::DataManager& data = dm();
        Node person(0, data.getOrCreateTokenId("Person"));
        person.setProperties({{"name", PropertyValue("Ann")}});
        Node plain(0, 0);
        std::vector<Node> nodes{person, plain};
        data.addNodes(nodes);
        // The vector holds copies, so the assigned id is read from nodes[0]; person still carries
        // the 0 it was made with.
        personId = nodes[0].getId();
        data.addStateProperties("sys.config", {{"query.timeout_ms", PropertyValue(int64_t{5000})}}, false);
        // Puts the header and segments into the file. The tests that patch bytes at offsets taken
        // from the header need them there.
        db.getStorage()->flush();
    }

    storage::DataManager& dm() { return *db.getStorage()->getDataManager(); }

    // gtest allows one capture per stream at a time, so both captures are ended here before the
    // next call can start its own.
    Output run(const std::string& line) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        handler.handle(line);
        Output result;
        result.out = testing::internal::GetCapturedStdout();
        result.err = testing::internal::GetCapturedStderr();
        return result;
    }

    static std::string help() {
        testing::internal::CaptureStdout();
        DebugCommandHandler::printHelp();
        return testing::internal::GetCapturedStdout();
    }

    // The declaration order matters: the directory must exist before db takes a path in it, and db
    // before handler refers to it. Destruction runs the other way round, so the database goes
    // before its directory.
    test::TempDir dir;
    Database db;
    DebugCommandHandler handler;
    int64_t personId = 0;
};

TEST_F(DebugCommandTest, SummaryShowsTheHeaderOfTheFile) {
    // The surplus word "extra" must be ignored.
    const Output result = run("debug summary extra");
    EXPECT_EQ(result.err, "");
    // The Nodes row holds the file offset of the first node segment, the same 128 the node page
    // prints as its offset. Edges shows 0 because no edge has been stored.
    for (const char* row : {"| File Magic | <QAV-DB>", "| Version    | 3 ", "| Nodes      | 128 ",
                            "| Edges      | 0 "}) {
        EXPECT_NE(result.out.find(row), std::string::npos) << row << "\n" << result.out;
    }
    EXPECT_NE(result.out.find("Database Summary"), std::string::npos);
    EXPECT_EQ(countOf(result.out, " 512 "), 6u);
    EXPECT_TRUE(result.out.ends_with("+\n\nUse 'debug <type> [page]' to inspect segments.\n"));
}

TEST_F(DebugCommandTest, NodePageListsEverySlotWithLabelsAndProperties) {
    // All five lines mean page 0: the page may be left out, given as 0 or be a word that is no
    // number, and a closing semicolon is dropped with or without a blank before it.
    for (const char* line : {"debug nodes", "debug nodes;", "debug nodes ;", "debug nodes 0", "debug nodes x"}) {
        const Output result = run(line);
        EXPECT_EQ(result.err, "") << line;
        EXPECT_TRUE(result.out.starts_with("\n=== Node Segment Page 0 ===\nOffset: 128 | Used: 2/512 | Next Seg: 0\n"))
            << line << "\n" << result.out.substr(0, 200);
        // The fixture stores two nodes, which leaves 512 - 2 = 510 slots unused.
        EXPECT_EQ(countOf(result.out, "| UNUSED |"), 510u) << line;
        EXPECT_NE(result.out.find("Nodes"), std::string::npos);
        EXPECT_NE(result.out.find("| 510  | -  | UNUSED | -  "), std::string::npos) << line;
    }
    const std::string out = run("debug nodes").out;
    // The token id is looked up because it is assigned when the fixture creates the label.
    const std::string person = "| ACTIVE | Person (ID:" + std::to_string(dm().resolveTokenId("Person")) + ") | {name:Ann}";
    EXPECT_NE(out.find(person), std::string::npos) << out.substr(0, 1200);
    EXPECT_NE(out.find("| ACTIVE | <No Label> "), std::string::npos);
    EXPECT_NE(out.find("| Slot | ID | Status | Label "), std::string::npos);
}

TEST_F(DebugCommandTest, NodePageShowsUnsavedPropertiesBesideTheSavedSlots) {
    // No flush follows, so "Bea" can only come from the data manager's unsaved state, while the
    // segment still counts the two saved slots.
    dm().addNodeProperties(personId, {{"name", PropertyValue("Bea")}});
    const std::string out = run("debug nodes").out;
    EXPECT_NE(out.find("{name:Bea}"), std::string::npos);
    EXPECT_NE(out.find("Used: 2/512"), std::string::npos);
}

TEST_F(DebugCommandTest, MissingPagesAreReportedWithoutError) {
    // Nodes, properties and states each have a page 0, so page 1 is their first missing one; edges
    // have no page at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"debug edges", "Edge segment page 0 does not exist.\n"},
        {"debug edges 3", "Edge segment page 3 does not exist.\n"},
        {"debug nodes 1", "Node segment page 1 does not exist.\n"},
        {"debug props 1", "Property segment page 1 does not exist.\n"},
        {"debug states 1", "State segment page 1 does not exist.\n"},
    };
    for (const auto& [line, text] : cases) {
        const Output result = run(line);
        EXPECT_EQ(result.out, text) << line;
        EXPECT_EQ(result.err, "") << line;
    }
}

TEST_F(DebugCommandTest, StateKeyShowsItsRecordAndProperties) {
    const Output result = run("debug states sys.config;");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("\n=== State Inspection: 'sys.config' ===\n")) << result.out;
    EXPECT_NE(result.out.find("| Chain Head       | sys.config"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("| query.timeout_ms | 5000  | INTEGER |"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("State Properties"), std::string::npos);

    EXPECT_EQ(run("debug state no.such.key").out,
              "\n=== State Inspection: 'no.such.key' ===\nState with key 'no.such.key' not found.\n");

    // This state is not flushed, yet its record is found. Its empty map gives a note in place of
    // the property table.
    dm().addStateProperties("empty.key", {}, false);
    const std::string empty = run("debug state empty.key").out;
    EXPECT_NE(empty.find("| Chain Head       | empty.key"), std::string::npos) << empty;
    EXPECT_TRUE(empty.ends_with("+\n\nNo properties found (Empty Map).\n")) << empty;

    // A number selects a segment page, while other text is taken as a state key.
    const Output page = run("debug state 0");
    EXPECT_TRUE(page.out.starts_with("\n=== State Segment Page 0 ===\n+")) << page.out.substr(0, 200);
    EXPECT_NE(page.out.find("| sys.config "), std::string::npos);
}

TEST_F(DebugCommandTest, HelpAndUnknownTargets) {
    const std::string text = help();
    EXPECT_TRUE(text.starts_with("Debug Commands:\n  debug summary           : Show global file header stats.\n"));
    for (const char* line : {"debug", "debug help", "debug ;", "  debug   help  ;"}) {
        const Output result = run(line);
        EXPECT_EQ(result.out, text) << line;
        EXPECT_EQ(result.err, "") << line;
    }
    // Targets are matched by exact case, and the singular "node" is not accepted for "nodes". The
    // complaint goes to stderr and the help still to stdout.
    for (const char* target : {"HELP", "node", "Nodes"}) {
        const Output result = run(std::string("debug ") + target);
        EXPECT_EQ(result.err, std::string("Unknown debug target: '") + target + "'.\n");
        EXPECT_EQ(result.out, text);
    }
}

TEST_F(DebugCommandTest, PageNumberBeyondThirtyTwoBitsIsAnError) {
    // 2147483648 is one more than the largest 32-bit int, so std::stoi throws, and the message it
    // carries is "stoi". The unknown target "bogus" gives the same error, which shows that the
    // number is parsed before the target is judged.
    for (const char* line : {"debug nodes 99999999999", "debug bogus 99999999999", "debug state 2147483648"}) {
        const Output result = run(line);
        EXPECT_EQ(result.err, "Debug Error: stoi\n") << line;
        EXPECT_EQ(result.out, "") << line;
    }
}

TEST_F(DebugCommandTest, ClosedDatabaseIsReportedBeforeAnything) {
    db.close();
    // With an open database "debug help" prints its text, so the refusal here shows that the open
    // check comes before the target is looked at.
    for (const char* line : {"debug", "debug help", "debug nodes"}) {
        const Output result = run(line);
        EXPECT_EQ(result.err, "Error: Storage is not active. Please open the database first.\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(DebugCommandTest, InspectionLeavesTheStorageStreamAndLaterSavesIntact) {
    const auto& stream = db.getStorage()->getStorageIO()->getStream();
    ASSERT_TRUE(stream);
    // Notes where the storage's own stream reads and writes. The commands below, including one for
    // a page that does not exist, must leave both positions and the error state alone.
    const auto readAt = stream->tellg();
    const auto writeAt = stream->tellp();
    for (const char* line : {"debug nodes", "debug props", "debug states", "debug nodes 5"}) run(line);
    EXPECT_EQ(stream->tellg(), readAt);
    EXPECT_EQ(stream->tellp(), writeAt);
    EXPECT_TRUE(stream->good());

    Node extra(0, 0);
    dm().addNode(extra);
    db.getStorage()->flush();
    EXPECT_NE(run("debug nodes").out.find("Used: 3/512"), std::string::npos);
    db.close();
    db.open();
    EXPECT_TRUE(dm().getNode(extra.getId()).isActive());
    EXPECT_EQ(dm().getNodeProperties(personId).at("name"), PropertyValue("Ann"));
}

TEST_F(DebugCommandTest, DamagedCapacityListsAtMostTheBitmapsSlots) {
    // A chain head of 0 stands for no segment, and the write below would then land in the file
    // header.
    const uint64_t props = db.getStorage()->getHeader().chainHeads[toIndex(EntityType::Property)];
    ASSERT_NE(props, 0u);
    {
        // The inner block closes this stream, which writes the bytes out before the command reads
        // the file.
        std::fstream file(dir.file("graph.db"), std::ios::in | std::ios::out | std::ios::binary);
        // The capacity is the four bytes at offset 32 of the segment header.
        file.seekp(static_cast<std::streamoff>(props + 32));
        // Little-endian: 0x58 + 0x02 * 256 = 88 + 512 = 600, more slots than the 512 the listing
        // stops at.
        const char capacity[4] = {char(0x58), char(0x02), 0, 0};  // 600
        file.write(capacity, sizeof(capacity));
    }
    const Output result = run("debug props");
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Bad capacity 600 in the segment header: listing the first 512 slots.\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("| 511  | -  | UNUSED |"), std::string::npos);
    EXPECT_EQ(result.out.find("| 512 "), std::string::npos);
    EXPECT_NE(result.out.find("| Node       | {name:Ann}"), std::string::npos) << result.out.substr(0, 800);
}

TEST_F(DebugCommandTest, UndecodableRecordIsReportedWithoutATable) {
    const uint64_t props = db.getStorage()->getHeader().chainHeads[toIndex(EntityType::Property)];
    {
        // The value tag of the record's one entry, "name": head, key length, key.
        std::fstream file(dir.file("graph.db"), std::ios::in | std::ios::out | std::ios::binary);
        // The first record begins 128 bytes into the segment. Its head takes 25 bytes, the key
        // length 4 and the letters of "name" 4 more, so the tag lies at props + 161.
        file.seekp(static_cast<std::streamoff>(props + 128 + 25 + 4 + 4));
        file.put(char(0x7E));
    }
    const Output result = run("debug props");
    // The page title is printed before the record is decoded, so it stays alone on stdout when
    // decoding fails.
    EXPECT_EQ(result.out, "\n=== Property Segment Page 0 ===\n");
    EXPECT_TRUE(result.err.starts_with("Debug Error: ")) << result.err;
}

TEST(CompactPropertyText, CutsAfterFiftyCharactersBetweenEntries) {
    using storage::DatabaseInspector;
    EXPECT_EQ(DatabaseInspector::formatPropertiesCompact({}), "{}");
    EXPECT_EQ(DatabaseInspector::formatPropertiesCompact({{"k", PropertyValue(int64_t{1})}}), "{k:1}");
    const std::string longText(60, 'x');
    // One entry past the limit: written whole, then the dots.
    EXPECT_EQ(DatabaseInspector::formatPropertiesCompact({{"k", PropertyValue(longText)}}),
              "{k:" + longText + "...}");
    // The cut comes after the separator when entries remain.
    const std::string cut =
        DatabaseInspector::formatPropertiesCompact({{"a", PropertyValue(longText)}, {"b", PropertyValue(longText)}});
    // "{a:" and sixty letters make 63 characters, so the second value is left out. Both values are
    // the same text, so the check holds whichever entry the map yields first.
    EXPECT_TRUE(cut.ends_with(longText + ", ...}")) << cut;
    EXPECT_EQ(countOf(cut, longText), 1u);
    // Exactly fifty characters are not cut.
    const std::string fits = DatabaseInspector::formatPropertiesCompact({{"k", PropertyValue(std::string(47, 'y'))}});
    EXPECT_EQ(fits, "{k:" + std::string(47, 'y') + "}");
}

}  // namespace
}  // namespace graph::cli
