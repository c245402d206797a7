#pragma once

#include <string>
#include <utility>
#include <vector>

#include "query/ir/clause_records.hpp"

namespace graph::query::ir {

// Fills the record of one clause from its parse-tree context. Each
// operation takes the context of its grammar rule (MatchStatementContext
// for buildMatchClause, ...) as an untyped pointer, so this header needs no
// generated parser header. Failures are std::runtime_error with the text a
// user sees after "Plan generation failed: ".
class CypherASTBuilder {
public:
    CypherASTBuilder() = delete;

    static MatchClause buildMatchClause(void* context);
    static CreateClause buildCreateClause(void* context);
    static MergeClause buildMergeClause(void* context);
    static std::pair<NodePatternAST, std::vector<PatternChainAST>> extractPatternElement(void* context);

    static std::vector<SetItemAST> extractSetItems(void* context);
    static SetClause buildSetClause(void* context);
    static RemoveClause buildRemoveClause(void* context);
    static DeleteClause buildDeleteClause(void* context);
    static ProjectionBody buildReturnClause(void* context);
    static WithClause buildWithClause(void* context);
    static UnwindClause buildUnwindClause(void* context);
    static CallClause buildStandaloneCallClause(void* context);
    static CallClause buildInQueryCallClause(void* context);

    static ShowIndexesClause buildShowIndexesClause();
    static ShowConstraintsClause buildShowConstraintsClause();
    static DropIndexClause buildDropIndexByNameClause(void* context);
    static DropIndexClause buildDropIndexByLabelClause(void* context);
    static CreateIndexClause buildCreateIndexByPatternClause(void* context);
    static CreateIndexClause buildCreateIndexByLabelClause(void* context);
    static CreateVectorIndexClause buildCreateVectorIndexClause(void* context);
    static CreateConstraintClause buildCreateNodeConstraintClause(void* context);
    static CreateConstraintClause buildCreateEdgeConstraintClause(void* context);
    static DropConstraintClause buildDropConstraintClause(const std::string& name, bool ifExists);
};

}  // namespace graph::query::ir
