#include <stdexcept>
#include <utility>

#include "api/api_impl.hpp"
#include "storage/file_storage.hpp"

namespace qav {

DatabaseImpl::DatabaseImpl(const std::string& path)
    : database(path, graph::storage::OpenMode::OPEN_OR_CREATE,
               graph::storage::DEFAULT_PAGE_CACHE_CAPACITY) {}

void DatabaseImpl::openOnDemand() {
    if (!database.isOpen()) database.open();
}

std::optional<graph::Transaction> DatabaseImpl::beginOwn(bool readOnly) {
    std::optional<graph::Transaction> own;
    if (explicitTransaction) return own;
    if (database.hasActiveTransaction()) throw std::runtime_error(kForeignTransactionActive);
    // Built in place from the begin's own return value: no move of a
    // transaction and no destruction of a moved-from one per statement.
    struct Begin {
        graph::Database& database;
        bool readOnly;
        operator graph::Transaction() const {
            return readOnly ? database.beginReadOnlyTransaction() : database.beginTransaction();
        }
    };
    own.emplace(Begin{database, readOnly});
    return own;
}

std::shared_ptr<graph::storage::DataManager> DatabaseImpl::dataManager() const {
    const auto storage = database.getStorage();
    return storage ? storage->getDataManager() : nullptr;
}

Database::Database(const std::string& path) : impl_(std::make_unique<DatabaseImpl>(path)) {}

Database::~Database() {
    // Roll back while the storage is still open.
    impl_->explicitTransaction.reset();
}

void Database::open() const { impl_->database.open(); }

bool Database::openIfExists() const { return impl_->database.openIfExists(); }

void Database::close() const {
    // The close would undo the slot's work anyway; a slot kept past it would
    // let later statements run in no transaction at all.
    impl_->explicitTransaction.reset();
    impl_->database.close();
}

void Database::save() const {
    if (!impl_->database.isOpen()) return;
    impl_->database.getStorage()->flush();
}

void Database::setThreadPoolSize(uint64_t size) const { impl_->database.setThreadPoolSize(size); }

void Database::cancel() const noexcept { impl_->database.cancelRunningStatements(); }

Transaction Database::beginTransaction() {
    impl_->openOnDemand();
    return Transaction(std::make_unique<TransactionImpl>(impl_->database.beginTransaction(), &impl_->database));
}

Transaction Database::beginReadOnlyTransaction() {
    impl_->openOnDemand();
    return Transaction(
        std::make_unique<TransactionImpl>(impl_->database.beginReadOnlyTransaction(), &impl_->database));
}

bool Database::hasActiveTransaction() const {
    return impl_->database.hasActiveTransaction() || impl_->explicitTransaction.has_value();
}

}  // namespace qav
