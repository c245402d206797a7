#include "query/execution/record.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QAV_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define QAV_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define QAV_POISON(block, size) ((void)(block), (void)(size))
#define QAV_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace graph::query::execution {

namespace {

// The few blocks of one kind (a bound node's or edge's shared block) this
// thread freed last, for its next binding: a scan binds one per row, and a
// repeated statement takes the block its last run freed instead of going to
// the heap. Plain fields, alive as long as the thread, so a block freed after
// the thread's clean-up finds the list closed and goes to the heap. Kept
// blocks are poisoned for the address sanitizer until taken again.
struct KeptList {
    static constexpr size_t kMaxKept = 16;
    void* blocks[kMaxKept];
    size_t count = 0;
    size_t blockSize = 0;
    bool cleanupSet = false;
    bool closed = false;
};
thread_local KeptList nodeBlocks;
thread_local KeptList edgeBlocks;

struct KeptCleanup {
    ~KeptCleanup() {
        for (KeptList* list : {&nodeBlocks, &edgeBlocks}) {
            while (list->count > 0) {
                void* block = list->blocks[--list->count];
                QAV_UNPOISON(block, list->blockSize);
                ::operator delete(block);
            }
            list->closed = true;
        }
    }
};
thread_local KeptCleanup keptCleanup;

// Kind (Node or Edge) survives the rebinding to the shared block's type, so
// each list holds blocks of one size only.
template <class T, class Kind>
struct KeptBlockAllocator {
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    KeptBlockAllocator() = default;
    template <class U>
    KeptBlockAllocator(const KeptBlockAllocator<U, Kind>&) noexcept {}

    static KeptList& list() {
        if constexpr (std::is_same_v<Kind, Node>) return nodeBlocks;
        else return edgeBlocks;
    }
    T* allocate(size_t n) {
        KeptList& kept = list();
        if (n == 1 && kept.count > 0 && kept.blockSize == sizeof(T)) {
            void* block = kept.blocks[--kept.count];
            QAV_UNPOISON(block, sizeof(T));
            return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* block, size_t n) noexcept {
        KeptList& kept = list();
        if (n == 1 && !kept.closed && kept.count < KeptList::kMaxKept &&
            (kept.count == 0 || kept.blockSize == sizeof(T))) {
            if (!kept.cleanupSet) {
                (void)&keptCleanup;  // constructs the thread's clean-up before the first block is kept
                kept.cleanupSet = true;
            }
            kept.blockSize = sizeof(T);
            QAV_POISON(block, sizeof(T));
            kept.blocks[kept.count++] = block;
            return;
        }
        ::operator delete(block);
    }
    template <class U>
    bool operator==(const KeptBlockAllocator<U, Kind>&) const noexcept {
        return true;
    }
};

template <class T, class... Args>
std::shared_ptr<const T> makeShared(Args&&... args) {
    return std::allocate_shared<const T>(KeptBlockAllocator<T, T>(), std::forward<Args>(args)...);
}

template <class T>
auto findIn(Record::Bindings<T>& list, const std::string& name) -> T* {
    for (auto& [key, value] : list)
        if (key == name) return &value;
    return nullptr;
}

template <class T>
auto findIn(const Record::Bindings<T>& list, const std::string& name) -> const T* {
    for (const auto& [key, value] : list)
        if (key == name) return &value;
    return nullptr;
}

// The name may be a key of the list itself: emplace_back copies it before
// the vector moves its elements.
template <class T, class V>
void assignIn(Record::Bindings<T>& list, const std::string& name, V&& value) {
    if (T* found = findIn(list, name)) {
        *found = std::forward<V>(value);
        return;
    }
    list.emplace_back(name, std::forward<V>(value));
}

}  // namespace

std::optional<Node> Record::getNode(const std::string& name) const {
    if (const Node* node = findNode(name)) return *node;
    return std::nullopt;
}
std::optional<Edge> Record::getEdge(const std::string& name) const {
    if (const Edge* edge = findEdge(name)) return *edge;
    return std::nullopt;
}
std::optional<PropertyValue> Record::getValue(const std::string& name) const {
    if (const PropertyValue* value = findValue(name)) return *value;
    return std::nullopt;
}

const Node* Record::findNode(const std::string& name) const {
    const SharedNode* found = findIn(nodes_, name);
    return found != nullptr ? found->get() : nullptr;
}
const Edge* Record::findEdge(const std::string& name) const {
    const SharedEdge* found = findIn(edges_, name);
    return found != nullptr ? found->get() : nullptr;
}
const PropertyValue* Record::findValue(const std::string& name) const { return findIn(values_, name); }
PropertyValue* Record::findValue(const std::string& name) {
    return const_cast<PropertyValue*>(std::as_const(*this).findValue(name));
}

Record::SharedNode Record::shareNode(const std::string& name) const {
    const SharedNode* found = findIn(nodes_, name);
    return found != nullptr ? *found : nullptr;
}
Record::SharedEdge Record::shareEdge(const std::string& name) const {
    const SharedEdge* found = findIn(edges_, name);
    return found != nullptr ? *found : nullptr;
}

void Record::setNode(const std::string& name, const Node& node) {
    assignIn(nodes_, name, makeShared<Node>(node));
}
void Record::setEdge(const std::string& name, const Edge& edge) {
    assignIn(edges_, name, makeShared<Edge>(edge));
}
void Record::setValue(const std::string& name, const PropertyValue& value) { assignIn(values_, name, value); }

void Record::setNode(const std::string& name, Node&& node) {
    assignIn(nodes_, name, makeShared<Node>(std::move(node)));
}
void Record::setEdge(const std::string& name, Edge&& edge) {
    assignIn(edges_, name, makeShared<Edge>(std::move(edge)));
}
void Record::setValue(const std::string& name, PropertyValue&& value) { assignIn(values_, name, std::move(value)); }

void Record::setNode(const std::string& name, SharedNode node) {
    if (node) assignIn(nodes_, name, std::move(node));
}
void Record::setEdge(const std::string& name, SharedEdge edge) {
    if (edge) assignIn(edges_, name, std::move(edge));
}

void Record::clear() {
    nodes_.clear();
    edges_.clear();
    values_.clear();
}

namespace {

template <class T>
void joinInto(Record::Bindings<T>& into, const Record::Bindings<T>& mine, const Record::Bindings<T>& theirs) {
    into.reserve(mine.size() + theirs.size());
    into.assign(mine.begin(), mine.end());
    for (const auto& [name, binding] : theirs) assignIn(into, name, binding);
}

}  // namespace

Record Record::joined(const Record& other) const {
    Record out;
    joinInto(out.nodes_, nodes_, other.nodes_);
    joinInto(out.edges_, edges_, other.edges_);
    joinInto(out.values_, values_, other.values_);
    return out;
}

void Record::merge(const Record& other) {
    if (&other == this) return;
    for (const auto& [name, node] : other.nodes_) assignIn(nodes_, name, node);
    for (const auto& [name, edge] : other.edges_) assignIn(edges_, name, edge);
    for (const auto& [name, value] : other.values_) assignIn(values_, name, value);
}

}  // namespace graph::query::execution
