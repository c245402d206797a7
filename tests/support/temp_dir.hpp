#pragma once

#include <filesystem>
#include <string>

namespace graph::test {

// A fresh directory under the system temporary directory, removed with all
// its contents when the object goes away. Storage tests build their files in
// one of these, never at a fixed path.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A path inside the directory; the file itself is not created.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace graph::test
