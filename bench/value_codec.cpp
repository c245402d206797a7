// Encode and decode throughput of property maps with mixed value types.

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "core/property_value.hpp"
#include "core/serializer.hpp"

namespace {

using graph::PropertyMap;
using graph::PropertyValue;
using graph::utils::Serializer;

// Cycles through eight kinds of value by i % 8, so the entry count sets the mix: 1 gives a single
// integer, 8 one of each kind, 32 four of each. Contents depend on i alone, so both benchmarks
// work on equal maps for equal arguments.
PropertyValue makeMap(int entries) {
    PropertyMap map;
    for (int i = 0; i < entries; ++i) {
        const std::string key = "property_" + std::to_string(i);
        switch (i % 8) {
            case 0: map.emplace(key, int64_t{1000} * i); break;
            case 1: map.emplace(key, "a short string value"); break;
            case 2: map.emplace(key, 3.25 * i); break;
            case 3: map.emplace(key, i % 3 == 0); break;
            case 4: map.emplace(key, PropertyValue::List{1, 2.5, "x", PropertyValue()}); break;
            case 5: map.emplace(key, graph::TemporalDate(19000 + i)); break;
            case 6: map.emplace(key, graph::TemporalDateTime(1'700'000'000'000 + i)); break;
            case 7: map.emplace(key, PropertyMap{{"nested", i}, {"name", "inner"}}); break;
        }
    }
    return PropertyValue(std::move(map));
}

void BM_EncodePropertyMap(benchmark::State& state) {
    const PropertyValue value = makeMap(static_cast<int>(state.range(0)));
    std::ostringstream os;
    for (auto _ : state) {
        // Empties the stream and takes the write position back to the start; otherwise each round
        // would append, and the buffer would grow with the iterations.
        os.str(std::string());
        Serializer::serialize(os, value);
        benchmark::DoNotOptimize(os.tellp());
    }
    // One item is a whole map, not an entry, so items per second are comparable only between runs
    // of the same argument.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(graph::utils::getSerializedSize(value)));
}

void BM_DecodePropertyMap(benchmark::State& state) {
    const PropertyValue value = makeMap(static_cast<int>(state.range(0)));
    std::ostringstream os;
    Serializer::serialize(os, value);
    const std::string data = os.str();
    std::istringstream in;
    for (auto _ : state) {
        in.str(data);
        // str replaces the text and rewinds but leaves the state flags; an end-of-file flag left
        // by one decode would make the next one fail.
        in.clear();
        PropertyValue decoded = Serializer::deserialize<PropertyValue>(in);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

} // namespace

BENCHMARK(BM_EncodePropertyMap)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_DecodePropertyMap)->Arg(1)->Arg(8)->Arg(32);
