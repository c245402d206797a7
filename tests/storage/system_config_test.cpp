/*
 * Tests how the settings in the "sys.config" record are read, checked and applied. A write through
 * setConfig goes to the state store, which notifies the registered observer; WeakObserver passes
 * that on to the configuration manager, which reloads and sets the debug flag, the compaction
 * switch and the precheck thread count. The tests check the getters, the switches and the lines
 * printed on standard output. The debug flag is shared by the whole process, so the fixture clears
 * it around each test.
 */
#include "storage/system_config_manager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/property_value.hpp"
#include "util/logger.hpp"
#include "storage/graph/data_manager.hpp"
#include "storage/graph/entity_observer_manager.hpp"
#include "storage/file_storage.hpp"
#include "storage/file/slot_area_precheck.hpp"
#include "storage/graph/state/system_state_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::config {
namespace {

using storage::FileStorage;
using storage::OpenMode;
using storage::state::SystemStateManager;
using storage::state::UpdateMode;

// These are compared with whole output lines, newline and colour codes included, so they have to
// match the manager's wording exactly.
const std::string kReloadLine = "[INFO] System configuration change detected. Reloading...\n";
const std::string kDebugLine = "\x1b[1;33m[DEBUG] Configuration loaded: Log level set to DEBUG\x1b[0m\n";
const std::string kEnabledLine = "[INFO] Configuration applied: Storage Compaction is now ENABLED\n";
const std::string kDisabledLine = "[INFO] Configuration applied: Storage Compaction is now DISABLED\n";

// Everything written to standard output while it lives.
class CoutCapture {
public:
    // rdbuf swaps in the new buffer and returns the old one. buffer_ must stay declared before
    // old_, because members are built in that order and the initializer of old_ already uses it.
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    // Puts the old buffer back before buffer_ is destroyed; otherwise std::cout would write into a
    // dead object.
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }
    // Only the lines the configuration manager writes: with debug output on,
    // other components add debug lines of their own.
    std::string configLines() const {
        std::istringstream in(buffer_.str());
        std::string out;
        for (std::string line; std::getline(in, line);) {
            // getline drops the newline, and the expected lines contain it. Kept lines stay in
            // their printed order, repeats included, so tests can compare sequences.
            line += '\n';
            if (line == kReloadLine || line == kDebugLine || line == kEnabledLine || line == kDisabledLine) out += line;
        }
        return out;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// The observer manager never lets an observer go, and the manager holds the
// data manager through its state store; forwarding through a weak reference
// lets each test's storage be freed.
struct WeakObserver : IEntityObserver {
    explicit WeakObserver(std::weak_ptr<IEntityObserver> target) : target(std::move(target)) {}
    void onStateUpdated(const State& before, const State& after) override {
        // lock keeps the target alive for the length of the call; once the target is gone, the
        // update is dropped.
        if (auto t = target.lock()) t->onStateUpdated(before, after);
    }
    std::weak_ptr<IEntityObserver> target;
};

// Each test gets its own directory and database file. The members are destroyed in reverse order,
// so the manager goes first, then the storage, then the directory that holds its file.
class SystemConfigTest : public testing::Test {
protected:
    void SetUp() override {
        log::Log::debugEnabled_ = false;
        open();
    }
    void TearDown() override { log::Log::debugEnabled_ = false; }

    // As the database does at open, without applying the settings.
    void open() {
        storage = std::make_shared<FileStorage>(dir.file("config.db"), 64, OpenMode::OPEN_OR_CREATE);
        storage->open();
        // The manager reads from the state store and applies to the storage. It is not told to
        // apply anything here, so tests can look at the switches before loadAndApplyAll runs.
        config = std::make_shared<SystemConfigManager>(storage->getSystemStateManager(), storage);
        // Without this registration setConfig would still store a value, but the manager would not
        // hear of the change and nothing would be reloaded.
        storage->getDataManager()->getObserverManager().registerObserver(std::make_shared<WeakObserver>(config));
    }
    void reopen() {
        // Both references go before open() so that the first storage is released before the same
        // file is opened again. Tests expect earlier settings to survive this without a save of
        // their own.
        config.reset();
        storage.reset();
        open();
    }

    SystemStateManager& store() const { return *storage->getSystemStateManager(); }
    // Merges one field into "sys.config", as the configuration procedure does.
    void setConfig(const std::string& field, PropertyValue value) const {
        // MERGE leaves the other fields of the record in place, so a test can build up several
        // settings one call at a time.
        store().setMap<PropertyValue>("sys.config", {{field, std::move(value)}}, UpdateMode::MERGE);
    }
    // What setConfig writes to standard output.
    std::string setConfigOutput(const std::string& field, PropertyValue value) const {
        // The reload runs inside the setMap call, so its output is complete when setConfig
        // returns. The result is built before the capture ends.
        CoutCapture capture;
        setConfig(field, std::move(value));
        return capture.configLines();
    }

    graph::test::TempDir dir;
    std::shared_ptr<FileStorage> storage;
    std::shared_ptr<SystemConfigManager> config;
};

TEST_F(SystemConfigTest, EverySettingReadsItsDefaultWhenUnset) {
    // Run twice, because a missing record and a record lacking the fields are different paths that
    // must give the same defaults. The query limits are checked both one by one and through
    // getQueryLimits.
    auto expectDefaults = [&] {
        EXPECT_EQ(config->getThreadPoolSize(), 1u);
        EXPECT_EQ(config->getQueryTimeoutMs(), 30000);
        EXPECT_EQ(config->getQueryMaxMemoryMb(), 0);
        EXPECT_EQ(config->getQueryMaxVarLengthDepth(), 0);
        const SystemConfigManager::QueryLimits limits = config->getQueryLimits();
        EXPECT_EQ(limits.timeoutMs, 30000);
        EXPECT_EQ(limits.maxMemoryMb, 0);
        EXPECT_EQ(limits.maxVarLengthDepth, 0);
        EXPECT_FALSE(config->isSlowLogEnabled());
        EXPECT_EQ(config->getSlowLogThresholdMs(), 1000);
        EXPECT_TRUE(config->isStatsEnabled());
        EXPECT_EQ(config->getPrecheckThreads(), 4u);
    };
    SCOPED_TRACE("no configuration record");
    expectDefaults();
    {
        // Both runs fail on the same lines of the lambda; the trace tells which state was being
        // checked.
        SCOPED_TRACE("a record without these fields");
        setConfig("unrelated.setting", PropertyValue(int64_t{7}));
        expectDefaults();
    }
}

TEST_F(SystemConfigTest, ApplyingDefaultsLeavesDebugAndCompactionOffSilently) {
    log::Log::debugEnabled_ = true;  // left on by an earlier database in the process
    CoutCapture capture;
    config->loadAndApplyAll();
    // Uses the whole text, not configLines, so a line from anywhere would fail the test.
    // Compaction is already off, so applying the default is no change and must not print the
    // DISABLED line.
    EXPECT_EQ(capture.text(), "");
    EXPECT_FALSE(log::Log::debugEnabled_);
    EXPECT_FALSE(storage->isCompactionEnabled());
}

// A value of any kind but integer gives the default, even when it looks like a number: 2500.0 for
// the timeout reads as 30000 and "4" for the pool size as 1. Integers are then limited per
// setting, if at all.
TEST_F(SystemConfigTest, IntegerSettingsAcceptOnlyIntegers) {
    using Read = int64_t (*)(const SystemConfigManager&);
    // The getters differ in return type; the casts bring them to the one signature that the table
    // stores. The lambdas capture nothing, which is what lets them convert to plain function
    // pointers.
    const Read poolSize = [](const SystemConfigManager& c) { return static_cast<int64_t>(c.getThreadPoolSize()); };
    const Read timeout = [](const SystemConfigManager& c) { return c.getQueryTimeoutMs(); };
    const Read memory = [](const SystemConfigManager& c) { return c.getQueryMaxMemoryMb(); };
    const Read depth = [](const SystemConfigManager& c) { return c.getQueryMaxVarLengthDepth(); };
    const Read threshold = [](const SystemConfigManager& c) { return c.getSlowLogThresholdMs(); };
    const Read precheck = [](const SystemConfigManager& c) { return static_cast<int64_t>(c.getPrecheckThreads()); };
    // The same settings read together, as a statement reads them.
    const Read timeoutLimit = [](const SystemConfigManager& c) { return c.getQueryLimits().timeoutMs; };
    const Read memoryLimit = [](const SystemConfigManager& c) { return c.getQueryLimits().maxMemoryMb; };
    const Read depthLimit = [](const SystemConfigManager& c) { return c.getQueryLimits().maxVarLengthDepth; };
    struct Case {
        const char* field;
        PropertyValue stored;
        Read read;
        int64_t expected;
    };
    // The limits shown by the rows: a pool size of -3 becomes 1 while 0 stays 0; precheck threads
    // are held between 0 and 64, so -3 gives 0 and 500 gives 64; a timeout of -5 passes through
    // unchanged.
    const Case cases[] = {
        {"thread.pool.size", PropertyValue(int64_t{4}), poolSize, 4},
        {"thread.pool.size", PropertyValue(int64_t{-3}), poolSize, 1},
        {"thread.pool.size", PropertyValue(int64_t{0}), poolSize, 0},
        {"thread.pool.size", PropertyValue(4.0), poolSize, 1},
        {"thread.pool.size", PropertyValue("4"), poolSize, 1},
        {"thread.pool.size", PropertyValue(true), poolSize, 1},
        {"query.timeout_ms", PropertyValue(int64_t{-5}), timeout, -5},
        {"query.timeout_ms", PropertyValue(2500.0), timeout, 30000},
        {"query.timeout_ms", PropertyValue(true), timeout, 30000},
        {"query.timeout_ms", PropertyValue(int64_t{1200}), timeoutLimit, 1200},
        {"query.timeout_ms", PropertyValue(2500.0), timeoutLimit, 30000},
        {"query.max_memory_mb", PropertyValue(int64_t{256}), memory, 256},
        {"query.max_memory_mb", PropertyValue("256"), memory, 0},
        {"query.max_memory_mb", PropertyValue(int64_t{64}), memoryLimit, 64},
        {"query.max_memory_mb", PropertyValue("256"), memoryLimit, 0},
        {"query.max_var_length_depth", PropertyValue(int64_t{7}), depth, 7},
        {"query.max_var_length_depth", PropertyValue(PropertyValue::List{PropertyValue(int64_t{7})}), depth, 0},
        {"query.max_var_length_depth", PropertyValue(int64_t{3}), depthLimit, 3},
        {"query.max_var_length_depth", PropertyValue(true), depthLimit, 0},
        {"query.slow_log.threshold_ms", PropertyValue(int64_t{20}), threshold, 20},
        {"query.slow_log.threshold_ms", PropertyValue(false), threshold, 1000},
        {"storage.precheck.threads", PropertyValue(int64_t{2}), precheck, 2},
        {"storage.precheck.threads", PropertyValue(int64_t{0}), precheck, 0},
        {"storage.precheck.threads", PropertyValue(int64_t{-3}), precheck, 0},
        {"storage.precheck.threads", PropertyValue(int64_t{500}), precheck, 64},
        {"storage.precheck.threads", PropertyValue("2"), precheck, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.stored.toString());
        // All rows share one store, so each write replaces the value the row before left in the
        // same field.
        setConfig(c.field, c.stored);
        EXPECT_EQ(c.read(*config), c.expected);
    }
}

// Any nonzero integer counts as true, so -2 turns the slow log on. Strings and floating-point
// numbers are not converted and give the default.
TEST_F(SystemConfigTest, BooleanSettingsAcceptBooleansAndIntegers) {
    using Read = bool (*)(const SystemConfigManager&);
    const Read slowLog = [](const SystemConfigManager& c) { return c.isSlowLogEnabled(); };
    const Read stats = [](const SystemConfigManager& c) { return c.isStatsEnabled(); };
    struct Case {
        const char* field;
        PropertyValue stored;
        Read read;
        bool expected;
    };
    // The two settings have opposite defaults, which shows that a wrong kind is ignored and not
    // parsed: "true" leaves the slow log off, while "no" and 0.0 leave the statistics on.
    const Case cases[] = {
        {"query.slow_log.enabled", PropertyValue(true), slowLog, true},
        {"query.slow_log.enabled", PropertyValue(int64_t{0}), slowLog, false},
        {"query.slow_log.enabled", PropertyValue(int64_t{-2}), slowLog, true},
        {"query.slow_log.enabled", PropertyValue("true"), slowLog, false},
        {"query.slow_log.enabled", PropertyValue(1.0), slowLog, false},
        {"stats.enabled", PropertyValue(false), stats, false},
        {"stats.enabled", PropertyValue(int64_t{1}), stats, true},
        {"stats.enabled", PropertyValue(int64_t{0}), stats, false},
        {"stats.enabled", PropertyValue("no"), stats, true},
        {"stats.enabled", PropertyValue(0.0), stats, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.stored.toString());
        setConfig(c.field, c.stored);
        EXPECT_EQ(c.read(*config), c.expected);
    }
}

TEST_F(SystemConfigTest, ChangedLogLevelSwitchesDebugOutputAtOnce) {
    struct Case {
        PropertyValue level;
        bool debug;
    };
    // Consecutive values differ, so each write is a change and is reported.
    const Case cases[] = {
        {PropertyValue("debug"), true},   {PropertyValue("WARN"), false},
        {PropertyValue("Debug"), true},   {PropertyValue(int64_t{5}), false},
        {PropertyValue("DEBUG"), true},   {PropertyValue(""), false},
        {PropertyValue("dEbUg"), true},   {PropertyValue("DEBUG "), false},
    };
    // The level is compared without regard to case but otherwise exactly: "dEbUg" turns debug
    // output on, while "DEBUG " with its trailing space, the empty string and the integer 5 turn
    // it off.
    for (const Case& c : cases) {
        SCOPED_TRACE("log.level = " + c.level.toString());
        // Starts from the opposite of the expected state, so the check passes only if the write
        // itself sets the flag.
        log::Log::debugEnabled_ = !c.debug;
        const std::string output = setConfigOutput("log.level", c.level);
        EXPECT_EQ(log::Log::debugEnabled_, c.debug);
        // Only switching debug on has a line of its own; switching it off prints just the reload
        // line.
        EXPECT_EQ(output, kReloadLine + (c.debug ? kDebugLine : ""));
    }
}

TEST_F(SystemConfigTest, CompactionSwitchFollowsTheSettingAndReportsOnlyChanges) {
    // The reload line reports a changed record, the second line a changed switch. The integer 1
    // reads as true, and the switch was off, so both appear.
    EXPECT_EQ(setConfigOutput("storage.compaction.enabled", PropertyValue(int64_t{1})), kReloadLine + kEnabledLine);
    EXPECT_TRUE(storage->isCompactionEnabled());

    // A different stored value that reads the same: reloaded, switch unchanged.
    EXPECT_EQ(setConfigOutput("storage.compaction.enabled", PropertyValue(true)), kReloadLine);
    EXPECT_TRUE(storage->isCompactionEnabled());

    // The stored value and the switch both change here, so both lines are back.
    EXPECT_EQ(setConfigOutput("storage.compaction.enabled", PropertyValue(false)), kReloadLine + kDisabledLine);
    EXPECT_FALSE(storage->isCompactionEnabled());

    // A wrong kind reads as off; the switch turned on elsewhere is put back.
    setConfig("storage.compaction.enabled", PropertyValue("yes"));
    // The manager is not told of this call. applyCompaction must therefore compare the setting
    // with the storage's actual switch, not with what it last applied, to notice the difference
    // and print the DISABLED line.
    storage->setCompactionEnabled(true);
    CoutCapture capture;
    config->applyCompaction();
    EXPECT_EQ(capture.text(), kDisabledLine);
    EXPECT_FALSE(storage->isCompactionEnabled());
}

TEST_F(SystemConfigTest, PrecheckThreadsFollowTheSettingAtOpenAndOnChange) {
    // The record is still empty, so this is the storage's own default.
    EXPECT_EQ(storage->getPrecheckThreads(), storage::DEFAULT_PRECHECK_THREADS);
    setConfig("storage.precheck.threads", PropertyValue(int64_t{1}));
    EXPECT_EQ(storage->getPrecheckThreads(), 1u);
    setConfig("storage.precheck.threads", PropertyValue(int64_t{0}));
    EXPECT_EQ(storage->getPrecheckThreads(), 0u);
    // What the store holds is applied when the database opens.
    storage->setPrecheckThreads(3);
    // The stored 0 has to win over the 3 that was set directly on the storage.
    config->loadAndApplyAll();
    EXPECT_EQ(storage->getPrecheckThreads(), 0u);
    // And by the storage itself, before any manager: no thread starts.
    reopen();
    // open() in the fixture does not call loadAndApplyAll, so the 0 can only come from the storage
    // reading its own settings.
    EXPECT_EQ(storage->getPrecheckThreads(), 0u);
    // Waiting first makes the count final; a check still running could otherwise be missed.
    storage->getSlotAreaPrecheck()->waitUntilDone();
    EXPECT_EQ(storage->getSlotAreaPrecheck()->counts().checked, 0u);
}

TEST_F(SystemConfigTest, OnlyRealChangesOfTheConfigurationRecordReapply) {
    setConfig("log.level", PropertyValue("INFO"));
    // The flag serves as a tripwire: the stored level is INFO, so any reload would clear it, even
    // one that printed nothing.
    log::Log::debugEnabled_ = true;  // a reload would switch it off

    EXPECT_EQ(setConfigOutput("log.level", PropertyValue("INFO")), "") << "an unchanged value is no change";
    EXPECT_TRUE(log::Log::debugEnabled_);

    CoutCapture capture;
    // These use field names the manager knows, but under another record. If it went by field name
    // alone, the first write would clear the debug flag and the second would turn compaction on.
    store().set<std::string>("sys.other", "log.level", "INFO");
    store().set<bool>("sys.other", "storage.compaction.enabled", true);
    // Debug output is on here, so only the manager's own lines are compared.
    EXPECT_EQ(capture.configLines(), "");
    EXPECT_TRUE(log::Log::debugEnabled_);
    EXPECT_FALSE(storage->isCompactionEnabled());
}

TEST_F(SystemConfigTest, StoredSettingsApplyWhenTheFileIsOpenedAgain) {
    setConfig("log.level", PropertyValue("debug"));
    setConfig("storage.compaction.enabled", PropertyValue(true));
    setConfig("query.timeout_ms", PropertyValue(int64_t{1234}));
    reopen();
    // The flag belongs to the process and outlives the storage. Clearing it makes sure that the
    // stored level is what turns it on below.
    log::Log::debugEnabled_ = false;
    // Opening alone must leave compaction off; otherwise the ENABLED line expected below would not
    // be printed.
    ASSERT_FALSE(storage->isCompactionEnabled());

    CoutCapture capture;
    config->loadAndApplyAll();
    // Applying at open is not a change of the record, so no reload line appears. The log level is
    // applied before compaction, which fixes the order of the two lines.
    EXPECT_EQ(capture.configLines(), kDebugLine + kEnabledLine);
    EXPECT_TRUE(log::Log::debugEnabled_);
    EXPECT_TRUE(storage->isCompactionEnabled());
    EXPECT_EQ(config->getQueryTimeoutMs(), 1234);
}

TEST_F(SystemConfigTest, ManagerNeitherKeepsTheStorageAliveNorUsesItOnceGone) {
    setConfig("storage.compaction.enabled", PropertyValue(true));
    auto other = std::make_shared<FileStorage>(dir.file("other.db"), 16, OpenMode::OPEN_OR_CREATE);
    other->open();
    // The manager takes its settings from the first storage and applies them to the second, so the
    // test can tell the two roles apart and release the second alone.
    SystemConfigManager manager(storage->getSystemStateManager(), other);
    {
        // The capture only keeps the ENABLED line out of the test output; its text is not checked.
        CoutCapture capture;
        manager.applyCompaction();
    }
    EXPECT_TRUE(other->isCompactionEnabled()) << "the switch belongs to the storage it was given";

    std::weak_ptr<FileStorage> watch = other;
    other.reset();
    // The test has given up its only reference, so this holds only if the manager does not own the
    // storage.
    EXPECT_TRUE(watch.expired());
    CoutCapture capture;
    // The record still asks for compaction, but there is no storage left to switch: the call must
    // return without printing anything.
    manager.loadAndApplyAll();
    EXPECT_EQ(capture.text(), "");
    // Reading still works, because the state store belongs to the first storage, which the fixture
    // keeps open. The timeout was not set, so the default comes back.
    EXPECT_EQ(manager.getQueryTimeoutMs(), 30000);
}

// A plain TEST, since the constructor must throw before any database is needed.
TEST(SystemConfigManagerConstruction, RejectsAMissingStateStore) {
    EXPECT_THROW(SystemConfigManager(nullptr, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace graph::config
