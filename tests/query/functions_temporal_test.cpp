// Temporal values through the engine: read from text or component maps,
// printed, read back, and used in arithmetic and comparison.
#include <exception>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace graph::test {
namespace {

// Evaluates single expressions, so that a table row needs no more than the expression's text.
class TemporalValues : public EngineTest {
protected:
    // Wraps the expression in a one-row query and takes its only cell. An error raised by the
    // query passes through to the caller, which is how the failing rows get at their message.
    PropertyValue value(const std::string& expression) const {
        const auto result = run("RETURN " + expression + " AS v");
        return column(result, "v").at(0);
    }
};

// The function that reads the printed text of a value of this kind.
const char* readerOf(const PropertyValue& v) {
    // The returned name is put in front of the printed text to form a new call, so it must be the
    // query function's own spelling. Other kinds, such as the booleans from comparisons, give
    // nullptr and are not read back.
    if (v.holds<TemporalDate>()) return "date";
    if (v.holds<TemporalDateTime>()) return "datetime";
    if (v.holds<TemporalDuration>()) return "duration";
    return nullptr;
}

// Each row is evaluated and its printed text compared in full, so the expected text also pins what
// is left out: zero milliseconds and zero duration fields are not printed. An offset is subtracted
// to reach UTC, so 21:40:32+01:00 prints as 20:40:32 and 21:40:32-05:00 moves on to 02:40:32 of
// the next day.
TEST_F(TemporalValues, KeptWholeFromTextAndMapsToPrintedText) {
    struct Case {
        const char* expression;
        const char* printed;  // the value's text, or the error's message
        // Left out in rows that succeed; when true, the printed member holds the exception's whole
        // message.
        bool fails = false;
    };
    // Carrying down uses 12 months to a year and 30 days to a month: 0.7 years is 8.4 months, and
    // the 0.4 left is 12 days, hence P8M12D. A quarter hour and 1.5 minutes add up to 16 minutes
    // 30 seconds. Datetime fractions are cut, not rounded (.142857 gives .142), but 2.5
    // nanoseconds become 3. A date plus 1.5 days moves by one day, as a date has no place for the
    // 12 hours.
    const std::vector<Case> cases = {
        // Offsets give the UTC instant, and order by it.
        {"datetime('2015-07-21T21:40:32+01:00')", "2015-07-21T20:40:32"},
        {"datetime('2015-07-21T21:40:32-05:00')", "2015-07-22T02:40:32"},
        {"datetime('2015-07-21T21:40:32+0100')", "2015-07-21T20:40:32"},
        {"datetime('2015-07-21T21:40:32Z')", "2015-07-21T21:40:32"},
        {"datetime('2015-07-21T21:40:32+01:00') = datetime('2015-07-21T21:40:32Z')", "false"},
        {"datetime('2015-07-21T21:40:32+01:00') < datetime('2015-07-21T21:00:00Z')", "true"},
        {"datetime('2015-07-21T21:40:32+01:00[Europe/Paris]')",
         "Invalid datetime format: 2015-07-21T21:40:32+01:00[Europe/Paris]", true},
        // Fractions of a second, to the millisecond.
        {"datetime('2015-07-21T21:40:32.142')", "2015-07-21T21:40:32.142"},
        {"datetime('2015-07-21T21:40:32.142857+01:00')", "2015-07-21T20:40:32.142"},
        {"datetime('2015-07-21T21:40:32')", "2015-07-21T21:40:32"},
        {"datetime({year: 2015, month: 7, day: 21, millisecond: 5})", "2015-07-21T00:00:00.005"},
        {"duration('PT1.5S')", "PT1.5S"},
        {"duration('P1DT2H0.000000001S')", "P1DT2H0.000000001S"},
        {"datetime('2015-07-21T21:40:32.5') - datetime('2015-07-21T21:40:32')", "PT0.5S"},
        // Component maps: unknown keys and non-integer calendar fields refused.
        {"date({year: 1984, week: 10})", "date() does not take the component 'week'; it takes year, month, day.", true},
        {"date({year: 1984, ordinalDay: 5})",
         "date() does not take the component 'ordinalDay'; it takes year, month, day.", true},
        {"datetime({year: 2015, timezone: '+01:00'})",
         "datetime() does not take the component 'timezone'; it takes year, month, day, hour, minute, second, "
         "millisecond.",
         true},
        {"duration({day: 1})",
         "duration() does not take the component 'day'; it takes years, months, weeks, days, hours, minutes, "
         "seconds, nanoseconds.",
         true},
        {"date({year: 2024.0})", "The component 'year' of date() must be an integer.", true},
        {"date({year: 2024, month: '2'})", "The component 'month' of date() must be an integer.", true},
        {"date({year: 2024, day: null})", "The component 'day' of date() must be an integer.", true},
        {"datetime({year: 2024, hour: 1.5})", "The component 'hour' of datetime() must be an integer.", true},
        {"duration({days: 'two'})", "The component 'days' of duration() must be a number.", true},
        // Duration fractions carry down into the smaller fields.
        {"duration({days: 1.5})", "P1DT12H"},
        {"duration({seconds: 1.5})", "PT1.5S"},
        {"duration({seconds: 0.1})", "PT0.1S"},
        {"duration({hours: 0.25, minutes: 1.5})", "PT16M30S"},
        {"duration({weeks: 0.5})", "P3DT12H"},
        {"duration({years: 1.5})", "P1Y6M"},
        {"duration({months: 0.5})", "P15D"},
        {"duration({years: 0.7})", "P8M12D"},
        {"duration({days: -1.5})", "P-1DT-12H"},
        {"duration({nanoseconds: 2.5})", "PT0.000000003S"},
        {"duration({days: 1, hours: 2})", "P1DT2H"},
        // Text is read whole, with every field in range.
        {"datetime('2015-07-21T214032Z')", "Invalid datetime format: 2015-07-21T214032Z", true},
        {"datetime('2024-13-01T00:00:00')", "Invalid datetime format: 2024-13-01T00:00:00", true},
        {"datetime('2024-02-30')", "Invalid datetime format: 2024-02-30", true},
        {"datetime('2024-01-15T25:00')", "Invalid datetime format: 2024-01-15T25:00", true},
        {"datetime('2024-01-15T10:30:00+19:00')", "Invalid datetime format: 2024-01-15T10:30:00+19:00", true},
        {"date('2024-02-29xyz')", "Invalid date format: 2024-02-29xyz (expected YYYY-MM-DD)", true},
        {"date('2023-02-29')", "Invalid date values: 2023-02-29", true},
        {"date('2024-01-15')", "2024-01-15"},
        {"date('20150721')", "2015-07-21"},
        {"datetime('20150721T214032')", "2015-07-21T21:40:32"},
        {"datetime('2024-01-15T10:30:00')", "2024-01-15T10:30:00"},
        {"datetime('2024-01-15 10:30:00')", "2024-01-15T10:30:00"},
        {"datetime('2024-01-15')", "2024-01-15T00:00:00"},
        // Arithmetic keeps the milliseconds.
        {"datetime('2015-07-21T21:40:32.142') + duration('P1M')", "2015-08-21T21:40:32.142"},
        {"datetime('2015-07-21T21:40:32.142Z') + duration({seconds: 1.5})", "2015-07-21T21:40:33.642"},
        {"datetime('2015-07-21T21:40:32.142') - duration('PT0.5S')", "2015-07-21T21:40:31.642"},
        {"datetime('2015-07-21T21:40:32+01:00') - datetime('2015-07-21T21:40:32Z')", "PT-1H"},
        {"datetime('2015-07-21T21:40:32.001') > datetime('2015-07-21T21:40:32')", "true"},
        {"date('2015-07-21') + duration({days: 1.5})", "2015-07-22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        if (c.fails) {
            // Caught by hand because the whole message is compared, not just the fact that
            // something was thrown.
            try {
                value(c.expression);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                EXPECT_EQ(e.what(), std::string(c.printed));
            }
            // A failed row has no value to print or read back.
            continue;
        }
        // Declared outside the macro, whose own block would end the variable's life before the
        // checks below.
        PropertyValue v;
        // An unexpected error ends the whole test here, so later rows do not run; a wrong text is
        // only recorded and the loop goes on.
        ASSERT_NO_THROW(v = value(c.expression));
        EXPECT_EQ(v.toString(), c.printed);
        // The printed text reads back to the same value; duration text is
        // read with unsigned numbers only, so a negative one is not.
        const char* reader = readerOf(v);
        // Dates contain '-' as well, so the sign is looked for in durations alone. P-1DT-12H and
        // PT-1H are the kind of text skipped.
        if (reader != nullptr &&
            !(v.holds<TemporalDuration>() && std::string(c.printed).find('-') != std::string::npos)) {
            PropertyValue back;
            // For example, P1DT12H is read back as duration('P1DT12H'). Values are compared here
            // rather than texts, so anything the printing loses shows up as a difference.
            ASSERT_NO_THROW(back = value(std::string(reader) + "('" + c.printed + "')"));
            EXPECT_EQ(back, v) << back.toString();
        }
    }
}

// Milliseconds and fractions of a second survive a property write.
TEST_F(TemporalValues, StoredPropertiesKeepTheirFractions) {
    // The offset is resolved before the write: 21:40 at +01:00 comes back as 20:40, with its 142
    // milliseconds.
    run("CREATE (:Event {at: datetime('2015-07-21T21:40:32.142+01:00'), took: duration({seconds: 1.5})})");
    const auto result = run("MATCH (e:Event) RETURN e.at AS at, e.took AS took");
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(column(result, "at").at(0).toString(), "2015-07-21T20:40:32.142");
    // The third argument is in nanoseconds, so 1.5 seconds is 1,500,000,000. Comparing with a
    // built value checks the stored number itself, not how it prints.
    EXPECT_EQ(column(result, "took").at(0), PropertyValue(TemporalDuration(0, 0, 1'500'000'000)));
}

}  // namespace
}  // namespace graph::test
