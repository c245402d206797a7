// Lexer of the Cypher query language.
//
// Keywords are matched case-insensitively. The generator on our build machines
// predates the caseInsensitive option, so the lexer is always fed through
// CaseInsensitiveInputStream, which shows it ASCII letters in upper case while
// token text keeps the original spelling. Every letter in the rules below is
// therefore written in upper case only.
//
// Token types are numbered by the order of the rules: keep the order.
lexer grammar CypherLexer;

// Keywords, token types 1 to 92.
K_CALL : 'CALL' ;
K_YIELD : 'YIELD' ;
K_CREATE : 'CREATE' ;
K_DELETE : 'DELETE' ;
K_DETACH : 'DETACH' ;
K_EXISTS : 'EXISTS' ;
K_LIMIT : 'LIMIT' ;
K_MATCH : 'MATCH' ;
K_MERGE : 'MERGE' ;
K_OPTIONAL : 'OPTIONAL' ;
K_ORDER : 'ORDER' ;
K_BY : 'BY' ;
K_SKIP : 'SKIP' ;
K_ASCENDING : 'ASCENDING' ;
K_ASC : 'ASC' ;
K_DESCENDING : 'DESCENDING' ;
K_DESC : 'DESC' ;
K_REMOVE : 'REMOVE' ;
K_RETURN : 'RETURN' ;
K_SET : 'SET' ;
K_WHERE : 'WHERE' ;
K_WITH : 'WITH' ;
K_UNION : 'UNION' ;
K_UNWIND : 'UNWIND' ;
K_AND : 'AND' ;
K_AS : 'AS' ;
K_CONTAINS : 'CONTAINS' ;
K_DISTINCT : 'DISTINCT' ;
K_ENDS : 'ENDS' ;
K_IN : 'IN' ;
K_IS : 'IS' ;
K_NOT : 'NOT' ;
K_OR : 'OR' ;
K_STARTS : 'STARTS' ;
K_XOR : 'XOR' ;
K_BETWEEN : 'BETWEEN' ;
K_FALSE : 'FALSE' ;
K_TRUE : 'TRUE' ;
K_NULL : 'NULL' ;
K_CASE : 'CASE' ;
K_WHEN : 'WHEN' ;
K_THEN : 'THEN' ;
K_ELSE : 'ELSE' ;
K_END : 'END' ;
K_COUNT : 'COUNT' ;
K_FILTER : 'FILTER' ;
K_EXTRACT : 'EXTRACT' ;
K_ANY : 'ANY' ;
K_NONE : 'NONE' ;
K_SINGLE : 'SINGLE' ;
K_ALL : 'ALL' ;
K_REDUCE : 'REDUCE' ;
K_SHORTESTPATH : 'SHORTESTPATH' ;
K_ALLSHORTESTPATHS : 'ALLSHORTESTPATHS' ;
K_INDEX : 'INDEX' | 'INDEXES' ;
K_ON : 'ON' ;
K_SHOW : 'SHOW' ;
K_DROP : 'DROP' ;
K_IF : 'IF' ;
K_FOR : 'FOR' ;
K_CONSTRAINT : 'CONSTRAINT' ;
K_DO : 'DO' ;
K_REQUIRE : 'REQUIRE' ;
K_UNIQUE : 'UNIQUE' ;
K_MANDATORY : 'MANDATORY' ;
K_SCALAR : 'SCALAR' ;
K_OF : 'OF' ;
K_ADD : 'ADD' ;
K_BEGIN : 'BEGIN' ;
K_COMMIT : 'COMMIT' ;
K_ROLLBACK : 'ROLLBACK' ;
K_TRANSACTION : 'TRANSACTION' ;
K_KEY : 'KEY' ;
K_NODE : 'NODE' ;
K_BOOLEAN : 'BOOLEAN' ;
K_INTEGER : 'INTEGER' ;
K_FLOAT : 'FLOAT' ;
K_STRING : 'STRING' ;
K_LIST : 'LIST' ;
K_MAP : 'MAP' ;
K_VECTOR : 'VECTOR' ;
K_OPTIONS : 'OPTIONS' ;
K_FOREACH : 'FOREACH' ;
K_LOAD : 'LOAD' ;
K_CSV : 'CSV' ;
K_HEADERS : 'HEADERS' ;
K_FROM : 'FROM' ;
K_FIELDTERMINATOR : 'FIELDTERMINATOR' ;
K_TRANSACTIONS : 'TRANSACTIONS' ;
K_ROWS : 'ROWS' ;
K_EXPLAIN : 'EXPLAIN' ;
K_PROFILE : 'PROFILE' ;

// Operators and punctuation, token types 93 to 118.
REGEX_MATCH : '=~' ;
EQ : '=' ;
NEQ : '<>' ;
LT : '<' ;
GT : '>' ;
LTE : '<=' ;
GTE : '>=' ;
PLUS : '+' ;
MINUS : '-' ;
MULTIPLY : '*' ;
DIVIDE : '/' ;
MODULO : '%' ;
POWER : '^' ;
LPAREN : '(' ;
RPAREN : ')' ;
LBRACE : '{' ;
RBRACE : '}' ;
LBRACK : '[' ;
RBRACK : ']' ;
COMMA : ',' ;
DOT : '.' ;
COLON : ':' ;
PIPE : '|' ;
DOLLAR : '$' ;
RANGE : '..' ;
SEMI : ';' ;

// Literals and names, token types 119 to 124.
HexInteger : '0X' [0-9A-F]+ ;

OctalInteger : '0O' [0-7]+ ;

DecimalInteger : [0-9]+ ;

// A bare run of digits ties with DecimalInteger, which comes first and wins.
DoubleLiteral
    : ( [0-9]+ '.' [0-9]+ | '.' [0-9]+ | [0-9]+ ) ( 'E' [+-]? [0-9]+ )?
    ;

ID
    : [A-Z_] [A-Z0-9_]*
    | '`' ~'`'* '`'
    ;

StringLiteral
    : '"' ( ~["\\\r\n] | EscapeSequence )* '"'
    | '\'' ( ~['\\\r\n] | EscapeSequence )* '\''
    ;

fragment EscapeSequence
    : '\\' ( ["'\\BFNRT] | 'U' [0-9A-F] [0-9A-F] [0-9A-F] [0-9A-F] )
    ;

// Discarded, token types 125 to 127.
WS : [ \t\n\f\r]+ -> skip ;

COMMENT : '/*' .*? '*/' -> skip ;

LINE_COMMENT : '//' ~[\r\n]* -> skip ;
