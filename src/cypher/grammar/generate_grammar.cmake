# Runs the ANTLR tool over the two grammar files and places the C++ lexer,
# parser and visitor in OUT_DIR. Invoked by the build as
#   cmake -DANTLR4=<tool> -DSRC_DIR=<grammar dir> -DOUT_DIR=<dir> -P generate_grammar.cmake
#
# The tool runs inside SRC_DIR on relative file names so that no absolute path
# ends up in the generated sources (keeps ccache hits across checkouts).
#
# Older generators (4.7) do not escape the C++ keyword `namespace` when it is a
# rule name: they report error 134 for it and write `namespace()` as the rule
# function and accessor names. Newer generators call these `namespace_()`.
# That one error is accepted and the same escape is applied to the output;
# any other error fails the build.

foreach(var ANTLR4 SRC_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate_grammar.cmake needs -D${var}=...")
  endif()
endforeach()

set(stage "${OUT_DIR}/stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")

function(run_tool grammar)
  execute_process(
    COMMAND "${ANTLR4}" -Dlanguage=Cpp -visitor -no-listener
            -o "${stage}" -Xexact-output-dir -lib "${stage}" ${grammar}
    WORKING_DIRECTORY "${SRC_DIR}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(NOT rc EQUAL 0)
    # Tolerate only the reserved-word report for the rule `namespace`.
    string(REGEX REPLACE "error\\(134\\):[^\n]*symbol namespace conflicts with generated code[^\n]*\n?" "" rest "${text}")
    if(rest MATCHES "error\\(" OR rest MATCHES "Exception" OR text STREQUAL rest)
      message(FATAL_ERROR "ANTLR failed on ${grammar} (exit ${rc}):\n${text}")
    endif()
  elseif(NOT text STREQUAL "")
    message(STATUS "${text}")
  endif()
endfunction()

run_tool(CypherLexer.g4)
run_tool(CypherParser.g4)

set(files
  CypherLexer.h CypherLexer.cpp
  CypherParser.h CypherParser.cpp
  CypherParserVisitor.h CypherParserVisitor.cpp
  CypherParserBaseVisitor.h CypherParserBaseVisitor.cpp)
foreach(f ${files})
  if(NOT EXISTS "${stage}/${f}")
    message(FATAL_ERROR "ANTLR did not produce ${f}")
  endif()
  file(READ "${stage}/${f}" content)
  string(REGEX REPLACE "([^A-Za-z0-9_])namespace\\(\\)" "\\1namespace_()" content "${content}")
  file(WRITE "${OUT_DIR}/${f}" "${content}")
endforeach()
file(REMOVE_RECURSE "${stage}")
