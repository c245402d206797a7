// Keeps the library non-empty while the engine grows; holds the runtime version.
namespace graph {
extern const char* const kRuntimeVersion;
const char* const kRuntimeVersion = "0.1.24";
} // namespace graph
