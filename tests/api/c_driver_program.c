/* A driver's whole round trip through the C interface alone, compiled as
 * strict C99: open, parameters built from nested values, statements, typed
 * getters, references, properties text, transactions and close.
 * Usage: c_driver_program <database path>. Exits 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qav/qav_driver.h>

/* Shared tally raised by CHECK and expect. A failed check doesn't stop the run, so code after it
   must guard any pointer it goes on to use; main turns the tally into the exit code. */
static int failures = 0;

#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                 \
        }                                                               \
    } while (0)

/* Runs a call's status against the expected one and, for a failure, the
 * error object's code and message; frees the error. */
static void expect(qav_driver_status_t got, qav_driver_error_t* error, qav_driver_status_t want,
                   const char* message, int line) {
    /* The branches exclude each other, so one call adds at most one failure. On a wrong status the
       message is read even if there is no error object, which works because a null error reads as
       an empty string. */
    if (got != want) {
        fprintf(stderr, "line %d: status %d, expected %d (%s)\n", line, (int)got, (int)want,
                qav_driver_error_message(error));
        ++failures;
    } else if (want >= 100) {
        /* An expected status of 100 or more must come with an error object carrying the same code;
           anything lower must leave none. The null test comes first so the code is read from a
           real object. A null message skips the text comparison. */
        if (error == NULL || qav_driver_error_code(error) != want) {
            fprintf(stderr, "line %d: error object missing or with another code\n", line);
            ++failures;
        } else if (message != NULL && strcmp(qav_driver_error_message(error), message) != 0) {
            fprintf(stderr, "line %d: message \"%s\", expected \"%s\"\n", line, qav_driver_error_message(error),
                    message);
            ++failures;
        }
    } else if (error != NULL) {
        fprintf(stderr, "line %d: success left an error object\n", line);
        ++failures;
    }
    /* Freed last, after the branches above have read the code and message. After a success this
       passes null, which the free call accepts. */
    qav_driver_error_free(error);
}

/* The call text names err_ itself and picks up the variable declared in this block. The status is
   stored first because C doesn't fix the order in which arguments are evaluated: with the call
   placed inside expect's argument list, err_ could be read before the call had set it. */
#define EXPECT(call, want, message)                  \
    do {                                             \
        qav_driver_error_t* err_ = NULL;             \
        qav_driver_status_t st_ = (call);            \
        expect(st_, err_, (want), (message), __LINE__); \
    } while (0)
/* Calls written with `&err_` as their last argument. */
#define OK(call) EXPECT(call, QAV_DRIVER_OK, NULL)

/* Clears the database file and its "-wal" neighbour. The results of remove are ignored because
   either file may not exist. */
static void remove_files(const char* path) {
    char wal[4096];
    remove(path);
    /* The suffix takes four characters plus the terminator, hence 5. With a 4096-byte buffer,
       paths of up to 4090 characters pass; for a longer one only the main file is removed. */
    if (strlen(path) + 5 < sizeof wal) {
        strcpy(wal, path);
        strcat(wal, "-wal");
        remove(wal);
    }
}

static void versions_and_errors(void) {
    qav_driver_value_t* value = NULL;
    /* These are exact matches, so a new interface or runtime version fails here until the expected
       numbers are changed too. */
    CHECK(qav_driver_abi_version_major() == 1 && qav_driver_abi_version_minor() == 0 &&
          qav_driver_abi_version_patch() == 0);
    CHECK(strcmp(qav_driver_runtime_version(), "0.1.24") == 0);
    /* expect relies on these three null cases: it reads the message when a status is wrong and
       frees the error after each call, whether or not there is one. */
    CHECK(qav_driver_error_code(NULL) == QAV_DRIVER_OK);
    CHECK(strcmp(qav_driver_error_message(NULL), "") == 0);
    qav_driver_error_free(NULL);
    /* A failing call without error_out still answers with its status. */
    CHECK(qav_driver_value_list_append_int64(NULL, 1, NULL) == QAV_DRIVER_INVALID_ARGUMENT);
    EXPECT(qav_driver_value_string_create(NULL, &value, &err_), QAV_DRIVER_INVALID_ARGUMENT,
           "value must not be null");
    CHECK(value == NULL);
}

/* {"people": [{"name": "ann", "tags": ["a", "b"]}, null], "x": 0.5} */
static qav_driver_value_t* nested_value(void) {
    qav_driver_value_t *outer = NULL, *people = NULL, *person = NULL, *tags = NULL;
    /* Builds from the inside out: each container is filled before it goes into its parent, so the
       outcome doesn't depend on whether the parent copies the child or shares it. */
    OK(qav_driver_value_map_create(&outer, &err_));
    OK(qav_driver_value_list_create(&people, &err_));
    OK(qav_driver_value_map_create(&person, &err_));
    OK(qav_driver_value_list_create(&tags, &err_));
    OK(qav_driver_value_list_append_string(tags, "a", &err_));
    OK(qav_driver_value_list_append_string(tags, "b", &err_));
    OK(qav_driver_value_map_set_string(person, "name", "ann", &err_));
    OK(qav_driver_value_map_set_value(person, "tags", tags, &err_));
    OK(qav_driver_value_list_append_value(people, person, &err_));
    OK(qav_driver_value_list_append_null(people, &err_));
    OK(qav_driver_value_map_set_value(outer, "people", people, &err_));
    OK(qav_driver_value_map_set_double(outer, "x", 0.5, &err_));
    /* outer is a map, so the append is refused. walk_nested later counts exactly two keys in it,
       which shows that the refused call added nothing. */
    EXPECT(qav_driver_value_list_append_int64(outer, 1, &err_), QAV_DRIVER_TYPE_MISMATCH, "value is not a list");
    /* The inner handles go while outer lives on, and walk_nested still reads "ann" and "b" through
       outer afterwards. The caller must free outer. */
    qav_driver_value_free(tags, NULL);
    qav_driver_value_free(person, NULL);
    qav_driver_value_free(people, NULL);
    return outer;
}

static void walk_nested(qav_driver_db_t* db) {
    qav_driver_params_t* params = NULL;
    qav_driver_value_t* nested = nested_value();
    qav_driver_result_t* result = NULL;
    qav_driver_value_ref_t v, people, person, tags, tag;
    const char* text = NULL;
    uint32_t count = 0;
    int64_t i = 0;
    double x = 0;

    OK(qav_driver_params_create(&params, &err_));
    OK(qav_driver_params_set_value(params, "v", nested, &err_));
    qav_driver_value_free(nested, NULL); /* the set holds its own copy */
    OK(qav_driver_db_execute(db, "RETURN $v AS v", params, &result, &err_));
    /* Freed before the first step, so the row read below must not depend on the parameter set. */
    qav_driver_params_free(params, NULL);
    /* The value and the parameters are already freed here, so leaving early drops nothing. */
    if (!result) return;
    EXPECT(qav_driver_result_next(result, &err_), QAV_DRIVER_ROW, NULL);
    CHECK(qav_driver_result_value_type(result, 0) == QAV_DRIVER_VALUE_MAP);
    OK(qav_driver_result_get_value(result, 0, &v, &err_));
    OK(qav_driver_value_ref_map_count(&v, &count, &err_));
    CHECK(count == 2);
    OK(qav_driver_value_ref_map_get_double(&v, "x", &x, &err_));
    CHECK(x == 0.5);
    /* Two things are wrong: the output is null and "x" holds a double. The expected message shows
       that the null output is reported ahead of the type. */
    EXPECT(qav_driver_value_ref_map_get_int64(&v, "x", NULL, &err_), QAV_DRIVER_INVALID_ARGUMENT,
           "value_out must not be null");
    EXPECT(qav_driver_value_ref_map_get(&v, "missing", &people, &err_), QAV_DRIVER_NOT_FOUND, "map key was not found");
    OK(qav_driver_value_ref_map_get(&v, "people", &people, &err_));
    CHECK(qav_driver_value_ref_type(&people) == QAV_DRIVER_VALUE_LIST);
    OK(qav_driver_value_ref_list_count(&people, &count, &err_));
    CHECK(count == 2);
    OK(qav_driver_value_ref_list_get(&people, 0, &person, &err_));
    /* The string getter is called here with a null result and further down with the real one; both
       forms must work. */
    OK(qav_driver_value_ref_map_get_string(NULL, &person, "name", &text, &err_));
    CHECK(text != NULL && strcmp(text, "ann") == 0);
    OK(qav_driver_value_ref_map_get(&person, "tags", &tags, &err_));
    OK(qav_driver_value_ref_list_get(&tags, 1, &tag, &err_));
    OK(qav_driver_value_ref_get_string(result, &tag, &text, &err_));
    CHECK(text != NULL && strcmp(text, "b") == 0);
    /* people has two elements, so 0 and 1 are valid and 2 is the first index past the end. */
    EXPECT(qav_driver_value_ref_list_get(&people, 2, &tag, &err_), QAV_DRIVER_OUT_OF_RANGE,
           "list index is out of range");
    /* A null element is still an element: fetching it succeeds, and only reading it as an int64
       fails. */
    OK(qav_driver_value_ref_list_get(&people, 1, &tag, &err_));
    CHECK(qav_driver_value_ref_type(&tag) == QAV_DRIVER_VALUE_NULL);
    EXPECT(qav_driver_value_ref_get_int64(&tag, &i, &err_),
           QAV_DRIVER_TYPE_MISMATCH, "type mismatch: expected int64, got null");
    EXPECT(qav_driver_result_next(result, &err_), QAV_DRIVER_DONE, NULL);
    /* References of the row are gone with it. */
    EXPECT(qav_driver_value_ref_map_count(&person, &count, &err_), QAV_DRIVER_INVALID_ARGUMENT,
           "value reference is stale");
    qav_driver_result_free(result);
    /* v is a local struct and outlives the result it refers to. Its row is gone as well, yet the
       freed owner is what gets reported, so the owner is checked before the row. */
    EXPECT(qav_driver_value_ref_map_count(&v, &count, &err_), QAV_DRIVER_INVALID_ARGUMENT,
           "value reference owner is no longer valid");
}

static void entities(qav_driver_db_t* db) {
    qav_driver_params_t* props = NULL;
    qav_driver_result_t* result = NULL;
    const char* labels[] = {"Person", "Admin"};
    const char* text = NULL;
    int64_t a = 0, b = 0, edge = 0, id = 0;
    uint32_t count = 0;
    qav_driver_value_ref_t n;

    OK(qav_driver_params_create(&props, &err_));
    OK(qav_driver_params_set_string(props, "name", "ann", &err_));
    OK(qav_driver_params_set_double(props, "score", 3.0, &err_));
    /* The label order matters: the checks below expect index 0 to give "Person" and index 1 to
       give "Admin". */
    OK(qav_driver_db_create_node_with_labels(db, labels, 2, props, &a, &err_));
    OK(qav_driver_db_create_node(db, "Person", NULL, &b, &err_));
    OK(qav_driver_db_create_edge(db, a, b, "KNOWS", NULL, &edge, &err_));
    qav_driver_params_free(props, NULL);

    /* One KNOWS edge exists, so this yields a single row, with the node a in column 0 and the edge
       in column 1. */
    OK(qav_driver_db_execute(db, "MATCH (x)-[k:KNOWS]->(y) RETURN x, k", NULL, &result, &err_));
    if (!result) return;
    CHECK(qav_driver_result_column_count(result) == 2);
    EXPECT(qav_driver_result_next(result, &err_), QAV_DRIVER_ROW, NULL);
    CHECK(qav_driver_result_value_type(result, 0) == QAV_DRIVER_VALUE_NODE);
    CHECK(qav_driver_result_value_type(result, 1) == QAV_DRIVER_VALUE_EDGE);
    OK(qav_driver_result_get_node_id(result, 0, &id, &err_));
    CHECK(id == a);
    OK(qav_driver_result_get_node_label_count(result, 0, &count, &err_));
    CHECK(count == 2);
    OK(qav_driver_result_get_node_label(result, 0, 1, &text, &err_));
    CHECK(text != NULL && strcmp(text, "Admin") == 0);
    EXPECT(qav_driver_result_get_node_label(result, 0, 2, &text, &err_), QAV_DRIVER_OUT_OF_RANGE,
           "node label index is out of range");
    OK(qav_driver_result_get_entity_properties_json(result, 0, &text, &err_));
    /* Either key order is accepted. The score must print as 3.0, not 3, so that a double stays
       distinguishable from an integer in the text. */
    CHECK(text != NULL && (strcmp(text, "{\"name\":\"ann\",\"score\":3.0}") == 0 ||
                           strcmp(text, "{\"score\":3.0,\"name\":\"ann\"}") == 0));
    /* Source and target are checked against different nodes, so an edge stored the wrong way round
       would fail. */
    OK(qav_driver_result_get_edge_source_id(result, 1, &id, &err_));
    CHECK(id == a);
    OK(qav_driver_result_get_edge_target_id(result, 1, &id, &err_));
    CHECK(id == b);
    OK(qav_driver_result_get_edge_id(result, 1, &id, &err_));
    CHECK(id == edge);
    OK(qav_driver_result_get_edge_type(result, 1, &text, &err_));
    CHECK(text != NULL && strcmp(text, "KNOWS") == 0);
    OK(qav_driver_result_get_entity_properties_json(result, 1, &text, &err_));
    CHECK(text != NULL && strcmp(text, "{}") == 0);
    EXPECT(qav_driver_result_get_edge_id(result, 0, &id, &err_), QAV_DRIVER_TYPE_MISMATCH,
           "type mismatch: expected edge, got node");
    EXPECT(qav_driver_result_get_int64(result, 2, &id, &err_), QAV_DRIVER_OUT_OF_RANGE,
           "column index is out of range");
    /* Reads the same node again through a reference, which must agree with the direct column
       getters. */
    OK(qav_driver_result_get_value(result, 0, &n, &err_));
    OK(qav_driver_value_ref_get_node_id(&n, &id, &err_));
    CHECK(id == a);
    OK(qav_driver_value_ref_get_node_label(NULL, &n, 0, &text, &err_));
    CHECK(text != NULL && strcmp(text, "Person") == 0);
    EXPECT(qav_driver_result_next(result, &err_), QAV_DRIVER_DONE, NULL);
    qav_driver_result_free(result);
}

static int64_t count_label(qav_driver_db_t* db, const char* query) {
    qav_driver_result_t* result = NULL;
    /* No count can be -1, so if the query fails or gives no row, the caller's comparison fails
       too. */
    int64_t count = -1;
    OK(qav_driver_db_execute(db, query, NULL, &result, &err_));
    if (result && qav_driver_result_next(result, NULL) == QAV_DRIVER_ROW) {
        OK(qav_driver_result_get_int64(result, 0, &count, &err_));
    }
    qav_driver_result_free(result);
    return count;
}

static void transactions(qav_driver_db_t* db) {
    qav_driver_txn_t *txn = NULL, *ro = NULL;
    qav_driver_result_t* result = NULL;

    OK(qav_driver_txn_begin(db, &txn, &err_));
    OK(qav_driver_txn_execute(txn, "CREATE (:T {n: 1})", NULL, &result, &err_));
    qav_driver_result_free(result);
    /* The refused close must leave both the database and the open transaction usable, since the
       commit follows. */
    EXPECT(qav_driver_db_close(db, &err_), QAV_DRIVER_TRANSACTION_ERROR, "database has active transactions");
    OK(qav_driver_txn_commit(txn, &err_));
    /* Commit ends the transaction but not its handle, which can still report this error until it
       is closed. */
    EXPECT(qav_driver_txn_commit(txn, &err_), QAV_DRIVER_TRANSACTION_ERROR, "transaction is already finalized");
    OK(qav_driver_txn_close(txn, &err_));

    OK(qav_driver_txn_begin(db, &txn, &err_));
    OK(qav_driver_txn_execute(txn, "CREATE (:T {n: 2})", NULL, &result, &err_));
    qav_driver_result_free(result);
    OK(qav_driver_txn_rollback(txn, &err_));
    OK(qav_driver_txn_close(txn, &err_));
    /* The first node was committed and the second rolled back, which leaves one. */
    CHECK(count_label(db, "MATCH (t:T) RETURN count(t) AS c") == 1);

    OK(qav_driver_txn_begin_read_only(db, &ro, &err_));
    /* Serves only as a non-null marker and is never read through. Starting from null, the check
       below would pass even if the call left the pointer alone. */
    result = (qav_driver_result_t*)&ro; /* must be cleared */
    EXPECT(qav_driver_txn_execute(ro, "CREATE (:T)", NULL, &result, &err_), QAV_DRIVER_READ_ONLY_VIOLATION,
           "Read-only transaction cannot execute write queries");
    CHECK(result == NULL);
    OK(qav_driver_txn_close(ro, &err_));
    CHECK(count_label(db, "MATCH (t:T) RETURN count(t) AS c") == 1);
}

/* The frame's checks in order, one family per row: null out-pointer before
 * null handle, null handle, wrong state, wrong type, out of range. */
static void error_table(qav_driver_db_t* db) {
    /* An enum gives a true constant. A const int would make e a variable-length array, which C99
       doesn't allow to have an initializer. */
    enum { ROWS = 10 };
    /* One slot per row, because all the calls run before any error is examined. */
    qav_driver_error_t* e[ROWS] = {NULL};
    qav_driver_txn_t* txn = NULL;
    qav_driver_result_t* result = NULL;
    qav_driver_result_t* scratch = NULL; /* cleared by the failing calls */
    qav_driver_value_t* map = NULL;
    int64_t i = 0;
    size_t r;
    OK(qav_driver_txn_begin(db, &txn, &err_));
    /* Committed but not closed, so that row 2 has a finalized handle to work with. */
    OK(qav_driver_txn_commit(txn, &err_));
    OK(qav_driver_value_map_create(&map, &err_));
    /* Left unstepped on purpose: row 7 reads column 0 before any row is current and must be told
       it got null. */
    OK(qav_driver_db_execute(db, "RETURN 1 AS one", NULL, &result, &err_));
    if (!txn || !map || !result) return;
    {
        /* The calls run while the table is being initialized, in an order C leaves open, so no row
           may depend on another. Some rows break several rules at once to show which is checked
           first: row 0 passes null for everything but the error slot, and result_out is the one
           reported. */
        const struct {
            qav_driver_status_t got;
            qav_driver_status_t want;
            const char* message;
        } rows[ROWS] = {
            {qav_driver_db_execute(NULL, NULL, NULL, NULL, &e[0]), QAV_DRIVER_INVALID_ARGUMENT,
             "result_out must not be null"},
            {qav_driver_db_execute(NULL, "RETURN 1", NULL, &scratch, &e[1]), QAV_DRIVER_INVALID_ARGUMENT,
             "db must not be null"},
            {qav_driver_txn_execute(txn, NULL, NULL, &scratch, &e[2]), QAV_DRIVER_TRANSACTION_ERROR,
             "transaction is already finalized"},
            {qav_driver_txn_commit(NULL, &e[3]), QAV_DRIVER_INVALID_ARGUMENT, "txn must not be null"},
            {qav_driver_params_set_int64(NULL, "k", 1, &e[4]), QAV_DRIVER_INVALID_ARGUMENT,
             "params must not be null"},
            {qav_driver_value_list_append_bool(map, true, &e[5]), QAV_DRIVER_TYPE_MISMATCH, "value is not a list"},
            {qav_driver_value_map_set_null(NULL, NULL, &e[6]), QAV_DRIVER_INVALID_ARGUMENT, "key must not be null"},
            {qav_driver_result_get_int64(result, 0, &i, &e[7]), QAV_DRIVER_TYPE_MISMATCH,
             "type mismatch: expected int64, got null"},
            {qav_driver_result_get_int64(result, 1, &i, &e[8]), QAV_DRIVER_OUT_OF_RANGE,
             "column index is out of range"},
            {qav_driver_result_get_int64(NULL, 0, NULL, &e[9]), QAV_DRIVER_INVALID_ARGUMENT,
             "value_out must not be null"},
        };
        for (r = 0; r < ROWS; ++r) expect(rows[r].got, e[r], rows[r].want, rows[r].message, (int)(1000 + r));
    }
    OK(qav_driver_txn_close(txn, &err_));
    qav_driver_value_free(map, NULL);
    qav_driver_result_free(result);
}

int main(int argc, char** argv) {
    qav_driver_db_t* db = NULL;
    qav_driver_result_t* first = NULL;
    qav_driver_value_ref_t ref;
    if (argc != 2) {
        fprintf(stderr, "usage: %s <database path>\n", argv[0]);
        /* Wrong usage exits with 2, apart from the 1 that means a failed check. */
        return 2;
    }
    /* Leftovers from an earlier run would break the test for a missing path below, and also the
       row and node counts that assume an empty database. */
    remove_files(argv[1]);
    versions_and_errors();

    EXPECT(qav_driver_db_open_if_exists(argv[1], &db, &err_), QAV_DRIVER_NOT_FOUND, "database path does not exist");
    CHECK(db == NULL);
    EXPECT(qav_driver_db_open(argv[1], NULL, &err_), QAV_DRIVER_INVALID_ARGUMENT, "db_out must not be null");
    OK(qav_driver_db_open(argv[1], &db, &err_));
    if (db == NULL) return 1;

    /* The first result handle of the process has id 1. */
    OK(qav_driver_db_execute(db, "RETURN 1 AS one", NULL, &first, &err_));
    if (first) {
        EXPECT(qav_driver_result_next(first, &err_), QAV_DRIVER_ROW, NULL);
        OK(qav_driver_result_get_value(first, 0, &ref, &err_));
        /* Holds only while no statement has run earlier in the process, so anything that executes
           a query must come after this block. */
        CHECK(ref.handle_id == 1);
        qav_driver_result_free(first);
    }

    walk_nested(db);
    entities(db);
    transactions(db);
    error_table(db);

    /* A transaction opened by statement text, with no handle, must block closing just the same;
       the ROLLBACK statement then lets the close succeed. */
    OK(qav_driver_db_execute(db, "BEGIN", NULL, &first, &err_));
    qav_driver_result_free(first);
    EXPECT(qav_driver_db_close(db, &err_), QAV_DRIVER_TRANSACTION_ERROR, "database has active transactions");
    OK(qav_driver_db_execute(db, "ROLLBACK", NULL, &first, &err_));
    qav_driver_result_free(first);
    OK(qav_driver_db_close(db, &err_));
    OK(qav_driver_db_close(NULL, &err_));

    remove_files(argv[1]);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself isn't returned because POSIX systems keep only the low eight bits of an
       exit status, so 256 failures would look like success. */
    return failures ? 1 : 0;
}
