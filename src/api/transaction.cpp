#include <stdexcept>
#include <utility>

#include "api/api_impl.hpp"

namespace qav {

Transaction::Transaction() = default;
Transaction::Transaction(std::unique_ptr<TransactionImpl> impl) : impl_(std::move(impl)) {}
Transaction::Transaction(Transaction&& other) noexcept = default;
// unique_ptr's assignment takes the new impl before it destroys the old
// one, whose destructor rolls back an active engine transaction.
Transaction& Transaction::operator=(Transaction&& other) noexcept = default;
Transaction::~Transaction() = default;

void Transaction::commit() {
    if (!impl_) throw std::runtime_error("Transaction not initialized");
    impl_->transaction.commit();
}

void Transaction::rollback() {
    if (!impl_) throw std::runtime_error("Transaction not initialized");
    impl_->transaction.rollback();
}

bool Transaction::isActive() const { return impl_ && impl_->transaction.isActive(); }

bool Transaction::isReadOnly() const { return impl_ && impl_->transaction.isReadOnly(); }

}  // namespace qav
