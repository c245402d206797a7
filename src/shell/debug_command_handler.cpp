/*
 * Turns one line of shell text into a single call on a storage inspector. The line is trimmed and
 * split into words; the second picks the inspection, and the third is read as a page number or a
 * state key. The inspector is built per call from the open storage, and what it throws ends as one
 * line on standard error.
 */
#include "shell/debug_command_handler.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>

#include "database/database.hpp"
#include "shell/database_inspector.hpp"
#include "storage/file_storage.hpp"

namespace graph::cli {

namespace {

// True for empty text too, so callers test for that first. A sign is no digit, so "-1" never
// reaches std::stoi and the cast to uint32_t cannot wrap.
bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void DebugCommandHandler::printHelp() {
    std::cout << "Debug Commands:\n"
              << "  debug summary           : Show global file header stats.\n"
              << "  debug <type> [page]     : Inspect segment pages (types: nodes, edges, props, blobs, indexes, "
                 "states).\n"
              << "  debug state <key>       : Inspect detailed properties of a specific State key.\n";
}

void DebugCommandHandler::handle(const std::string& line) const {
    // Held until the call returns, because the inspector keeps only references to the header and
    // the data manager.
    const std::shared_ptr<storage::FileStorage> storage = database_.getStorage();
    if (!storage || !database_.isOpen()) {
        std::cerr << "Error: Storage is not active. Please open the database first.\n";
        return;
    }
    const auto inspector = std::make_shared<storage::DatabaseInspector>(storage->getHeader(), storage->getStorageIO(),
                                                                        *storage->getDataManager());

    // Without this trimming, "debug nodes 2;" would give the argument "2;", which is not all
    // digits, and page 0 would be shown.
    std::string text = line;
    while (!text.empty() && (text.back() == ';' || std::isspace(static_cast<unsigned char>(text.back())))) {
        text.pop_back();
    }
    std::istringstream words(text);
    std::string command, target, argument;
    // Missing words stay empty; anything after the third is ignored.
    words >> command >> target >> argument;

    if (target.empty() || target == "help") {
        printHelp();
        return;
    }
    try {
        if (target == "summary") {
            inspector->inspectSummary();
        } else if (target == "state" || target == "states") {
            if (argument.empty()) {
                inspector->inspectStateSegments(0);
            } else if (!allDigits(argument)) {
                // "12a" is looked up as a key, while "12" means page 12.
                inspector->inspectStateData(argument);
            } else {
                // A number beyond int's range makes std::stoi throw, which the handler below
                // reports.
                inspector->inspectStateSegments(static_cast<uint32_t>(std::stoi(argument)));
            }
        } else {
            // Converted before the target is matched: an overlong page fails
            // even for an unknown target.
            const uint32_t page =
                argument.empty() || !allDigits(argument) ? 0 : static_cast<uint32_t>(std::stoi(argument));
            if (target == "nodes") {
                inspector->inspectNodeSegments(page);
            } else if (target == "edges") {
                inspector->inspectEdgeSegments(page);
            } else if (target == "props") {
                inspector->inspectPropertySegments(page);
            } else if (target == "blobs") {
                inspector->inspectBlobSegments(page);
            } else if (target == "indexes") {
                inspector->inspectIndexSegments(page);
            } else {
                std::cerr << "Unknown debug target: '" << target << "'.\n";
                printHelp();
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "Debug Error: " << e.what() << "\n";
    }
}

}  // namespace graph::cli
