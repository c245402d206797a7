/*
 * Reads one CSV file per input row, or a single file when there is no child, and emits the input
 * row extended by one value per CSV row. next() fills a batch from the open reader and calls
 * startNextInput() whenever the reader is missing or exhausted. The current input row, the reader
 * and the headers change together there, so each CSV row is joined to the input that named its
 * file. One output batch may span several files.
 */
#include "query/execution/operators/load_csv_operator.hpp"

#include <stdexcept>

#include "query/expressions/expression_evaluation_helper.hpp"
#include "query/query_context.hpp"

namespace graph::query::execution::operators {

LoadCsvOperator::LoadCsvOperator(std::unique_ptr<PhysicalOperator> child_,
                                 std::shared_ptr<expressions::Expression> urlExpression_, std::string variable_,
                                 bool withHeaders_, std::string fieldTerminator_)
    : child(std::move(child_)),
      urlExpression(std::move(urlExpression_)),
      variable(std::move(variable_)),
      withHeaders(withHeaders_),
      fieldTerminator(std::move(fieldTerminator_)) {}

std::string LoadCsvOperator::pathOf(const std::string& url) {
    static const std::string kScheme = "file:///";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return url;
    std::string rest = url.substr(kScheme.size());
    if (!rest.empty() && rest.front() != '/') rest.insert(rest.begin(), '/');
    return rest;
}

void LoadCsvOperator::open() {
    // Refused before anything is read: an empty terminator never advances.
    if (fieldTerminator.empty()) throw std::runtime_error("LOAD CSV: FIELDTERMINATOR must not be empty.");
    reader.reset();
    headers.clear();
    inputBatch.clear();
    inputPosition = 0;
    current = Record{};
    inputDone = false;
    singleRowUsed = false;
    if (child) child->open();
}

void LoadCsvOperator::close() {
    reader.reset();
    inputBatch.clear();
    if (child) child->close();
}

std::vector<std::string> LoadCsvOperator::getOutputVariables() const {
    std::vector<std::string> out = child ? child->getOutputVariables() : std::vector<std::string>{};
    out.push_back(variable);
    return out;
}

std::string LoadCsvOperator::toString() const {
    return "LoadCsv(" + variable + (withHeaders ? ", WITH HEADERS" : "") + ")";
}

std::vector<PhysicalOperator*> LoadCsvOperator::getChildren() const {
    return child ? std::vector<PhysicalOperator*>{child.get()} : std::vector<PhysicalOperator*>{};
}

// Moves to the next input row and opens its file; false means no input is left. True does not
// promise a CSV row, as the file may be empty.
bool LoadCsvOperator::startNextInput() {
    reader.reset();
    if (!child) {
        if (singleRowUsed) return false;
        singleRowUsed = true;
        current = Record{};
    } else {
        // A loop, because the child may hand over an empty batch. inputDone keeps an ended child
        // from being pulled again.
        while (inputPosition >= inputBatch.size()) {
            if (inputDone) return false;
            RecordBatch batch = child->next();
            if (!batch) {
                inputDone = true;
                return false;
            }
            inputBatch = std::move(*batch);
            inputPosition = 0;
        }
        current = std::move(inputBatch[inputPosition++]);
    }
    const expressions::ParameterMap* parameters = queryContext ? queryContext->parametersOrNull() : nullptr;
    const PropertyValue url =
        expressions::ExpressionEvaluationHelper::evaluate(urlExpression.get(), current, nullptr, parameters);
    // A null URL fails here too, and ends the query instead of skipping the row.
    if (!url.holds<std::string>()) throw std::runtime_error("LOAD CSV: URL expression must evaluate to a string");
    reader = std::make_unique<CsvReader>(pathOf(url.get<std::string>()), fieldTerminator);
    // An endless source (a device, a pipe) must still end at the time-out.
    if (queryContext) reader->setProgressCheck([context = queryContext] { context->checkGuard(); });
    // Cleared for each file, so an empty file cannot inherit the previous file's headers. The
    // header row is consumed here and never emitted.
    headers.clear();
    if (withHeaders && reader->hasNext()) headers = reader->nextRow();
    return true;
}

// Field values stay strings. With headers a, b, c and fields 1, 2 the map holds a and b only;
// fields beyond the headers are dropped, and of two equal headers the later column wins.
PropertyValue LoadCsvOperator::rowValue(std::vector<std::string> fields) const {
    if (!withHeaders) {
        PropertyValue::List list;
        list.reserve(fields.size());
        for (auto& field : fields) list.emplace_back(std::move(field));
        return PropertyValue(std::move(list));
    }
    PropertyMap map;
    for (size_t i = 0; i < headers.size() && i < fields.size(); ++i) {
        map.insert_or_assign(headers[i], PropertyValue(std::move(fields[i])));
    }
    return PropertyValue(std::move(map));
}

RecordBatch LoadCsvOperator::next() {
    std::vector<Record> out;
    out.reserve(kBatchSize);
    while (out.size() < kBatchSize) {
        if (!reader || !reader->hasNext()) {
            if (!startNextInput()) break;
            // Goes back to test the new reader, since its file may have no rows.
            continue;
        }
        if (queryContext) queryContext->checkGuard();
        // Copied, not moved: the same input row is needed for each further row of this file.
        Record record = current;
        record.setValue(variable, rowValue(reader->nextRow()));
        out.push_back(std::move(record));
    }
    // A short last batch still goes out; the following call gets false from startNextInput() again
    // and ends the stream.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace graph::query::execution::operators
