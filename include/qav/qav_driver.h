/*
 * qav driver interface: the C entry points for drivers written in other
 * languages. Plain C99; every exported name begins with qav_driver_.
 *
 * Rules every function keeps:
 * - No exception leaves the library. Each call returns a status code and,
 *   when error_out is not NULL, a new error object on failure (free it with
 *   qav_driver_error_free). *error_out is set to NULL first, so it is NULL
 *   after every successful call. A NULL error_out is valid everywhere.
 * - Out-pointers that receive a handle or a reference are cleared before any
 *   other work, so a failing call leaves nothing behind in them.
 * - Every handle has one release call, and each release call accepts NULL.
 * - Strings and value references handed out by a result handle belong to it
 *   and stay valid until its next qav_driver_result_next or
 *   qav_driver_result_free. A reference used afterwards fails with
 *   QAV_DRIVER_INVALID_ARGUMENT; no freed memory is ever read.
 * - Indexes and counts are uint32_t; bools are one byte.
 * - One handle is used by one thread at a time, except that
 *   qav_driver_db_cancel may come from any thread.
 */
#ifndef QAV_DRIVER_H
#define QAV_DRIVER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qav_driver_status {
    QAV_DRIVER_OK = 0,
    QAV_DRIVER_ROW = 1,
    QAV_DRIVER_DONE = 2,
    QAV_DRIVER_INVALID_ARGUMENT = 100,
    QAV_DRIVER_NOT_FOUND = 101,
    QAV_DRIVER_OPEN_FAILED = 102,
    QAV_DRIVER_PARSE_ERROR = 200, /* reserved: syntax errors arrive as 201 */
    QAV_DRIVER_EXECUTION_ERROR = 201,
    QAV_DRIVER_TRANSACTION_ERROR = 300,
    QAV_DRIVER_READ_ONLY_VIOLATION = 301,
    QAV_DRIVER_TYPE_MISMATCH = 400,
    QAV_DRIVER_OUT_OF_RANGE = 401,
    QAV_DRIVER_IO_ERROR = 500, /* reserved */
    QAV_DRIVER_OUT_OF_MEMORY = 600,
    QAV_DRIVER_INTERNAL_ERROR = 900
} qav_driver_status_t;

/* Type of a value; the three list forms (floats, strings, values) share 7. */
typedef enum qav_driver_value_type {
    QAV_DRIVER_VALUE_NULL = 0,
    QAV_DRIVER_VALUE_BOOL = 1,
    QAV_DRIVER_VALUE_INT64 = 2,
    QAV_DRIVER_VALUE_DOUBLE = 3,
    QAV_DRIVER_VALUE_STRING = 4,
    QAV_DRIVER_VALUE_NODE = 5,
    QAV_DRIVER_VALUE_EDGE = 6,
    QAV_DRIVER_VALUE_LIST = 7,
    QAV_DRIVER_VALUE_MAP = 8
} qav_driver_value_type_t;

typedef struct qav_driver_error qav_driver_error_t;
typedef struct qav_driver_db qav_driver_db_t;
typedef struct qav_driver_txn qav_driver_txn_t;
typedef struct qav_driver_params qav_driver_params_t;
typedef struct qav_driver_value qav_driver_value_t;
typedef struct qav_driver_result qav_driver_result_t;

/* A checked reference to one value held by a result handle. Plain data: copy
 * it freely. The all-zero struct is the null reference. */
typedef struct qav_driver_value_ref {
    uint64_t handle_id;
    uint64_t owner_token;
    uint64_t generation;
    uint64_t slot;
} qav_driver_value_ref_t;

/* ---- Versions ---------------------------------------------------------- */

uint32_t qav_driver_abi_version_major(void);
uint32_t qav_driver_abi_version_minor(void);
uint32_t qav_driver_abi_version_patch(void);
const char* qav_driver_runtime_version(void);

/* ---- Error objects ----------------------------------------------------- */

/* 0 for NULL. */
qav_driver_status_t qav_driver_error_code(const qav_driver_error_t* error);
/* "" for NULL; valid until the error is freed. */
const char* qav_driver_error_message(const qav_driver_error_t* error);
/* Accepts NULL and the library's static error objects alike. */
void qav_driver_error_free(qav_driver_error_t* error);

/* ---- Database handle --------------------------------------------------- */

/* Opens the database at path, creating it when the file does not exist. */
qav_driver_status_t qav_driver_db_open(const char* path, qav_driver_db_t** db_out,
                                       qav_driver_error_t** error_out);
/* As qav_driver_db_open, but a missing path gives QAV_DRIVER_NOT_FOUND. */
qav_driver_status_t qav_driver_db_open_if_exists(const char* path, qav_driver_db_t** db_out,
                                                 qav_driver_error_t** error_out);
/* Refused with QAV_DRIVER_TRANSACTION_ERROR while transactions are open;
 * the handle then stays usable. Result handles are not freed. */
qav_driver_status_t qav_driver_db_close(qav_driver_db_t* db, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_db_save(qav_driver_db_t* db, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_db_has_active_transaction(qav_driver_db_t* db, bool* value_out,
                                                         qav_driver_error_t** error_out);
/* 0 means the hardware's concurrency. */
qav_driver_status_t qav_driver_db_set_thread_pool_size(qav_driver_db_t* db, uint32_t pool_size,
                                                       qav_driver_error_t** error_out);
/* Stops every statement running on the handle at the time of the call: each
 * soon fails with QAV_DRIVER_EXECUTION_ERROR "Statement cancelled." and
 * leaves nothing written. Statements begun afterwards run. Any thread may
 * call it while another runs a statement on the handle. */
qav_driver_status_t qav_driver_db_cancel(qav_driver_db_t* db, qav_driver_error_t** error_out);
/* properties may be NULL (no properties); it is only read. */
qav_driver_status_t qav_driver_db_create_node(qav_driver_db_t* db, const char* label,
                                              const qav_driver_params_t* properties,
                                              int64_t* node_id_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_db_create_node_with_labels(qav_driver_db_t* db, const char* const* labels,
                                                          uint32_t label_count,
                                                          const qav_driver_params_t* properties,
                                                          int64_t* node_id_out,
                                                          qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_db_create_edge(qav_driver_db_t* db, int64_t source_id, int64_t target_id,
                                              const char* edge_type, const qav_driver_params_t* properties,
                                              int64_t* edge_id_out, qav_driver_error_t** error_out);
/* BEGIN, COMMIT and ROLLBACK sent here drive the database's own explicit
 * transaction. params may be NULL. */
qav_driver_status_t qav_driver_db_execute(qav_driver_db_t* db, const char* cypher,
                                          const qav_driver_params_t* params,
                                          qav_driver_result_t** result_out,
                                          qav_driver_error_t** error_out);

/* ---- Parameter sets ---------------------------------------------------- */

qav_driver_status_t qav_driver_params_create(qav_driver_params_t** params_out,
                                             qav_driver_error_t** error_out);
void qav_driver_params_free(qav_driver_params_t* params, qav_driver_error_t** error_out);
/* Setting a key again replaces its value; a failing setter changes nothing. */
qav_driver_status_t qav_driver_params_set_null(qav_driver_params_t* params, const char* key,
                                               qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_params_set_bool(qav_driver_params_t* params, const char* key, bool value,
                                               qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_params_set_int64(qav_driver_params_t* params, const char* key, int64_t value,
                                                qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_params_set_double(qav_driver_params_t* params, const char* key, double value,
                                                 qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_params_set_string(qav_driver_params_t* params, const char* key,
                                                 const char* value, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_params_set_string_list(qav_driver_params_t* params, const char* key,
                                                      const char* const* values, uint32_t count,
                                                      qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_params_set_float_list(qav_driver_params_t* params, const char* key,
                                                     const float* values, uint32_t count,
                                                     qav_driver_error_t** error_out);
/* Stores a deep copy: later changes to value do not reach the set. */
qav_driver_status_t qav_driver_params_set_value(qav_driver_params_t* params, const char* key,
                                                const qav_driver_value_t* value,
                                                qav_driver_error_t** error_out);

/* ---- Transactions ------------------------------------------------------ */

qav_driver_status_t qav_driver_txn_begin(qav_driver_db_t* db, qav_driver_txn_t** txn_out,
                                         qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_txn_begin_read_only(qav_driver_db_t* db, qav_driver_txn_t** txn_out,
                                                   qav_driver_error_t** error_out);
/* Every statement goes to the engine, BEGIN, COMMIT and ROLLBACK included. */
qav_driver_status_t qav_driver_txn_execute(qav_driver_txn_t* txn, const char* cypher,
                                           const qav_driver_params_t* params,
                                           qav_driver_result_t** result_out,
                                           qav_driver_error_t** error_out);
/* Commit and rollback finalize the handle on success; release it with
 * qav_driver_txn_close. */
qav_driver_status_t qav_driver_txn_commit(qav_driver_txn_t* txn, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_txn_rollback(qav_driver_txn_t* txn, qav_driver_error_t** error_out);
/* Rolls back an unfinished transaction and always releases the handle. */
qav_driver_status_t qav_driver_txn_close(qav_driver_txn_t* txn, qav_driver_error_t** error_out);

/* ---- Value builders ---------------------------------------------------- */

qav_driver_status_t qav_driver_value_null_create(qav_driver_value_t** value_out,
                                                 qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_bool_create(bool value, qav_driver_value_t** value_out,
                                                 qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_int64_create(int64_t value, qav_driver_value_t** value_out,
                                                  qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_double_create(double value, qav_driver_value_t** value_out,
                                                   qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_string_create(const char* value, qav_driver_value_t** value_out,
                                                   qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_list_create(qav_driver_value_t** value_out,
                                                 qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_map_create(qav_driver_value_t** value_out,
                                                qav_driver_error_t** error_out);

/* Values enter by copy; a value handle is deep-copied, so no list or map is
 * ever shared between two handles. */
qav_driver_status_t qav_driver_value_list_append_null(qav_driver_value_t* list,
                                                      qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_list_append_bool(qav_driver_value_t* list, bool value,
                                                      qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_list_append_int64(qav_driver_value_t* list, int64_t value,
                                                       qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_list_append_double(qav_driver_value_t* list, double value,
                                                        qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_list_append_string(qav_driver_value_t* list, const char* value,
                                                        qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_list_append_value(qav_driver_value_t* list,
                                                       const qav_driver_value_t* value,
                                                       qav_driver_error_t** error_out);

qav_driver_status_t qav_driver_value_map_set_null(qav_driver_value_t* map, const char* key,
                                                  qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_map_set_bool(qav_driver_value_t* map, const char* key, bool value,
                                                  qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_map_set_int64(qav_driver_value_t* map, const char* key, int64_t value,
                                                   qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_map_set_double(qav_driver_value_t* map, const char* key, double value,
                                                    qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_map_set_string(qav_driver_value_t* map, const char* key,
                                                    const char* value, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_map_set_value(qav_driver_value_t* map, const char* key,
                                                   const qav_driver_value_t* value,
                                                   qav_driver_error_t** error_out);

void qav_driver_value_free(qav_driver_value_t* value, qav_driver_error_t** error_out);

/* ---- Result handles ---------------------------------------------------- */

/* QAV_DRIVER_ROW when a row is current, QAV_DRIVER_DONE when none follows,
 * or an error. Every call releases the strings and references of the row
 * before it. */
qav_driver_status_t qav_driver_result_next(qav_driver_result_t* result, qav_driver_error_t** error_out);
void qav_driver_result_free(qav_driver_result_t* result);
uint32_t qav_driver_result_column_count(const qav_driver_result_t* result);
/* NULL for a NULL handle or a column out of range. */
const char* qav_driver_result_column_name(const qav_driver_result_t* result, uint32_t column_index);
/* Type of the column's value in the current row; null before the first row. */
qav_driver_value_type_t qav_driver_result_value_type(const qav_driver_result_t* result,
                                                     uint32_t column_index);
/* A reference to the column's value in the current row. */
qav_driver_status_t qav_driver_result_get_value(qav_driver_result_t* result, uint32_t column_index,
                                                qav_driver_value_ref_t* value_out,
                                                qav_driver_error_t** error_out);

/* Typed getters: no conversion of scalars; a value of another type gives
 * QAV_DRIVER_TYPE_MISMATCH "type mismatch: expected X, got Y". */
qav_driver_status_t qav_driver_result_get_bool(qav_driver_result_t* result, uint32_t column_index,
                                               bool* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_int64(qav_driver_result_t* result, uint32_t column_index,
                                                int64_t* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_double(qav_driver_result_t* result, uint32_t column_index,
                                                 double* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_string(qav_driver_result_t* result, uint32_t column_index,
                                                 const char** value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_list_count(qav_driver_result_t* result, uint32_t column_index,
                                                     uint32_t* value_out, qav_driver_error_t** error_out);
/* Reads float lists widened and integer elements converted. */
qav_driver_status_t qav_driver_result_get_list_double(qav_driver_result_t* result, uint32_t column_index,
                                                      uint32_t list_pos, double* value_out,
                                                      qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_list_int64(qav_driver_result_t* result, uint32_t column_index,
                                                     uint32_t list_pos, int64_t* value_out,
                                                     qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_list_bool(qav_driver_result_t* result, uint32_t column_index,
                                                    uint32_t list_pos, bool* value_out,
                                                    qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_list_string(qav_driver_result_t* result, uint32_t column_index,
                                                      uint32_t list_pos, const char** value_out,
                                                      qav_driver_error_t** error_out);
/* No error output: 0 (null) whenever the element cannot be read. */
qav_driver_value_type_t qav_driver_result_get_list_value_type(const qav_driver_result_t* result,
                                                              uint32_t column_index, uint32_t list_pos);
qav_driver_status_t qav_driver_result_get_node_id(qav_driver_result_t* result, uint32_t column_index,
                                                  int64_t* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_node_label_count(qav_driver_result_t* result,
                                                           uint32_t column_index, uint32_t* value_out,
                                                           qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_node_label(qav_driver_result_t* result, uint32_t column_index,
                                                     uint32_t label_pos, const char** value_out,
                                                     qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_edge_id(qav_driver_result_t* result, uint32_t column_index,
                                                  int64_t* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_edge_source_id(qav_driver_result_t* result,
                                                         uint32_t column_index, int64_t* value_out,
                                                         qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_edge_target_id(qav_driver_result_t* result,
                                                         uint32_t column_index, int64_t* value_out,
                                                         qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_result_get_edge_type(qav_driver_result_t* result, uint32_t column_index,
                                                    const char** value_out, qav_driver_error_t** error_out);
/* The properties of a node or edge column as one JSON object text. */
qav_driver_status_t qav_driver_result_get_entity_properties_json(qav_driver_result_t* result,
                                                                 uint32_t column_index,
                                                                 const char** value_out,
                                                                 qav_driver_error_t** error_out);

/* ---- Value references -------------------------------------------------- */

/* Accessors with a result argument store the strings they hand out in that
 * handle, or in the reference's own handle when result is NULL. A map tagged
 * "__qav_driver_entity" = "node" or "edge" reads as that entity through the
 * type, node, edge and properties accessors. */
qav_driver_value_type_t qav_driver_value_ref_type(const qav_driver_value_ref_t* value_reference);
qav_driver_status_t qav_driver_value_ref_get_bool(const qav_driver_value_ref_t* value_reference,
                                                  bool* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_int64(const qav_driver_value_ref_t* value_reference,
                                                   int64_t* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_double(const qav_driver_value_ref_t* value_reference,
                                                    double* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_string(qav_driver_result_t* result,
                                                    const qav_driver_value_ref_t* value_reference,
                                                    const char** value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_list_count(const qav_driver_value_ref_t* value_reference,
                                                    uint32_t* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_list_get(const qav_driver_value_ref_t* value_reference,
                                                  uint32_t list_pos, qav_driver_value_ref_t* value_out,
                                                  qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_list_get_bool(const qav_driver_value_ref_t* value_reference,
                                                       uint32_t list_pos, bool* value_out,
                                                       qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_list_get_int64(const qav_driver_value_ref_t* value_reference,
                                                        uint32_t list_pos, int64_t* value_out,
                                                        qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_list_get_double(const qav_driver_value_ref_t* value_reference,
                                                         uint32_t list_pos, double* value_out,
                                                         qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_list_get_string(qav_driver_result_t* result,
                                                         const qav_driver_value_ref_t* value_reference,
                                                         uint32_t list_pos, const char** value_out,
                                                         qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_map_count(const qav_driver_value_ref_t* value_reference,
                                                   uint32_t* value_out, qav_driver_error_t** error_out);
/* Keys are numbered in the map's own iteration order. */
qav_driver_status_t qav_driver_value_ref_map_key(qav_driver_result_t* result,
                                                 const qav_driver_value_ref_t* value_reference,
                                                 uint32_t key_index, const char** key_out,
                                                 qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_map_get(const qav_driver_value_ref_t* value_reference,
                                                 const char* key, qav_driver_value_ref_t* value_out,
                                                 qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_map_get_bool(const qav_driver_value_ref_t* value_reference,
                                                      const char* key, bool* value_out,
                                                      qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_map_get_int64(const qav_driver_value_ref_t* value_reference,
                                                       const char* key, int64_t* value_out,
                                                       qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_map_get_double(const qav_driver_value_ref_t* value_reference,
                                                        const char* key, double* value_out,
                                                        qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_map_get_string(qav_driver_result_t* result,
                                                        const qav_driver_value_ref_t* value_reference,
                                                        const char* key, const char** value_out,
                                                        qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_node_id(const qav_driver_value_ref_t* value_reference,
                                                     int64_t* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_node_label_count(const qav_driver_value_ref_t* value_reference,
                                                              uint32_t* value_out,
                                                              qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_node_label(qav_driver_result_t* result,
                                                        const qav_driver_value_ref_t* value_reference,
                                                        uint32_t label_pos, const char** value_out,
                                                        qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_edge_id(const qav_driver_value_ref_t* value_reference,
                                                     int64_t* value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_edge_source_id(const qav_driver_value_ref_t* value_reference,
                                                            int64_t* value_out,
                                                            qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_edge_target_id(const qav_driver_value_ref_t* value_reference,
                                                            int64_t* value_out,
                                                            qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_edge_type(qav_driver_result_t* result,
                                                       const qav_driver_value_ref_t* value_reference,
                                                       const char** value_out, qav_driver_error_t** error_out);
qav_driver_status_t qav_driver_value_ref_get_entity_properties_json(qav_driver_result_t* result,
                                                                    const qav_driver_value_ref_t* value_reference,
                                                                    const char** value_out,
                                                                    qav_driver_error_t** error_out);

#ifdef __cplusplus
}
#endif

#endif /* QAV_DRIVER_H */
