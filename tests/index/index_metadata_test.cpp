/*
 * Pins down the text form of index metadata in both directions: four fields joined by bars, with
 * the name left out of the text and passed in separately when parsing. Surplus fields are dropped,
 * while a text with too few is reported on stderr and gives "unknown" and empty fields.
 */
#include <gtest/gtest.h>

#include "index/index_metadata.hpp"

namespace graph::test {
namespace {

using query::indexes::IndexMetadata;

TEST(IndexMetadataText, ReadsFourFieldsAndReportsShortTexts) {
    struct Case {
        std::string text;
        IndexMetadata expected;
        std::string error;  // empty: none
    };
    // Empty fields count, a trailing one too: "node|label|" splits into three and is one short,
    // while "node|label||" has the four it needs.
    const std::vector<Case> cases{
        {"node|property|Person|name", {"n", "node", "property", "Person", "name"}, ""},
        {"node|label||", {"n", "node", "label", "", ""}, ""},
        {"node|label|Person|", {"n", "node", "label", "Person", ""}, ""},
        {"node|composite|Person|a,b", {"n", "node", "composite", "Person", "a,b"}, ""},
        {"edge|property|T|w|extra|more", {"n", "edge", "property", "T", "w"}, ""},
        {"node|label|", {"n", "unknown", "unknown", "", ""}, "[Error] Corrupt Metadata: node|label| size: 3\n"},
        {"", {"n", "unknown", "unknown", "", ""}, "[Error] Corrupt Metadata:  size: 0\n"},
    };
    for (const Case& c : cases) {
        // The capture is compared even for good texts, so those must print nothing.
        testing::internal::CaptureStderr();
        const IndexMetadata parsed = IndexMetadata::fromString("n", c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error) << c.text;
        EXPECT_EQ(parsed, c.expected) << c.text;
    }
}

TEST(IndexMetadataText, WritesTheFieldsJoinedByBars) {
    EXPECT_EQ((IndexMetadata{"x", "node", "property", "Person", "name"}.toString()), "node|property|Person|name");
    EXPECT_EQ((IndexMetadata{"node_label_idx", "node", "label", "", ""}.toString()), "node|label||");
    const IndexMetadata composite{"c", "node", "composite", "P", "a,b"};
    EXPECT_EQ(IndexMetadata::fromString("c", composite.toString()), composite);
}

} // namespace
} // namespace graph::test
