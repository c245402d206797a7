#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/execution/csv_reader.hpp"
#include "query/execution/physical_operator.hpp"

namespace graph::query::expressions {
class Expression;
}

namespace graph::query::execution::operators {

// LOAD CSV: for each input record (one empty record without an input) the
// URL is evaluated with that record's bindings, the file is read and the
// record is emitted once per row, extended by the row variable: a list of
// strings, or WITH HEADERS a map from the first row's names. URLs are local
// paths; "file:///" is stripped to an absolute path. At most 1000 records
// per batch.
class LoadCsvOperator : public PhysicalOperator {
public:
    LoadCsvOperator(std::unique_ptr<PhysicalOperator> child, std::shared_ptr<expressions::Expression> urlExpression,
                    std::string variable, bool withHeaders, std::string fieldTerminator);

    void open() override;
    RecordBatch next() override;
    void close() override;
    std::vector<std::string> getOutputVariables() const override;
    std::string toString() const override;
    std::vector<PhysicalOperator*> getChildren() const override;

    // The file path a URL names.
    static std::string pathOf(const std::string& url);

private:
    // Opens the file for the current input record; false at the input's end.
    bool startNextInput();
    PropertyValue rowValue(std::vector<std::string> fields) const;

    std::unique_ptr<PhysicalOperator> child;
    std::shared_ptr<expressions::Expression> urlExpression;
    std::string variable;
    bool withHeaders = false;
    std::string fieldTerminator;
    std::unique_ptr<CsvReader> reader;
    std::vector<std::string> headers;

    std::vector<Record> inputBatch;
    size_t inputPosition = 0;
    Record current;  // the input record whose file is being read
    bool inputDone = false;
    bool singleRowUsed = false;
};

}  // namespace graph::query::execution::operators
