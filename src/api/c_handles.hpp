#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "qav/qav.hpp"
#include "qav/qav_driver.h"

// The opaque handles of the driver interface. Each wraps one object of the
// C++ interface; nothing here reaches the engine directly.

struct qav_driver_db {
    std::unique_ptr<qav::Database> database;
    std::mutex mutex;                               // guards transactions only
    std::unordered_set<qav_driver_txn*> transactions;  // begun and not yet finalized
};

struct qav_driver_txn {
    qav::Transaction transaction;
    qav_driver_db* db = nullptr;  // not owning; null once finalized
    // Invariant: the handle is in db->transactions exactly while false.
    bool finalized = false;
};

struct qav_driver_params {
    qav::Params values;
};

struct qav_driver_value {
    qav::Value value;
};

// Strings and values handed out for the current row. Both queues are
// deques so that an append never moves what an earlier call handed out;
// both are cleared at the next row. Destruction runs value_buffer, strings,
// query_result, the reverse of the order below.
struct qav_driver_result {
    qav::Result query_result;
    mutable std::deque<std::string> strings;
    mutable std::deque<qav::Value> value_buffer;
    uint64_t handle_id = 0;    // registry key; 0 while not registered
    uint64_t owner_token = 0;  // drawn at registration; 0 while not registered
    uint64_t generation = 1;   // never 0 while registered
};

namespace qav::driver {

// The property map of a parameter set, or one shared empty map for null.
const qav::Params& paramsMapOrEmpty(const qav_driver_params_t* params);
qav::Params paramsToMap(const qav_driver_params_t* params);

// A new value of the same alternative whose lists and maps are copied all the
// way down; nodes and edges stay shared.
qav::Value deepCopyValue(const qav::Value& source);

}  // namespace qav::driver
