// Feeds arbitrary bytes to the CSV reader under two delimiters. The reader
// may refuse input only with std::runtime_error; it must always end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "query/execution/csv_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char path[] = "/tmp/qav_fuzz_csv_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    for (const char* delimiter : {",", "||"}) {
        try {
            graph::query::execution::CsvReader reader(path, delimiter);
            size_t fields = 0;
            while (reader.hasNext()) fields += reader.nextRow().size();
            // Every row holds at least one field and fields never outnumber bytes + rows.
            if (fields > 2 * size + 1) std::abort();
        } catch (const std::runtime_error&) {
        }
    }
    unlink(path);
    return 0;
}
