/*
 * Creates a uniquely named directory on construction and deletes it with its contents on
 * destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace graph::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qav-test-XXXXXX").string();
    // Overwrites the six X in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create a temporary directory: " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace graph::test
