// tests/fuzz/tv_tables_fuzz.cpp: the readers of the TV station and ZIP tables, over the bytes of
// a file as it lies on disk (gzip) and over the CSV text itself, since random bytes seldom make
// a gzip stream: nothing may crash, every kept row must be within the bounds the readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "rf/tvlookup.hpp"
#include "tests/fuzz/fuzz_host.hpp"

namespace {

void _check(std::string_view text) {
    using namespace qv::rf;
    if (const std::optional<std::vector<TvStation>> stations = parse_station_table(text)) {
        for (const TvStation& station : *stations) {
            if (station.rf_chan < TV_CH_LO || station.rf_chan > TV_CH_HI) std::abort();
            if (!(station.at.lat >= -90.0 && station.at.lat <= 90.0)) std::abort();
            if (!(station.at.lon >= -180.0 && station.at.lon <= 180.0)) std::abort();
        }
    }
    if (const std::optional<ZipMap> zips = parse_zip_table(text)) {
        for (const auto& [zip, at] : *zips) {
            if (zip < 0 || zip > 99999) std::abort();
            if (!(at.lat >= -90.0 && at.lat <= 90.0)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = qv::fuzz::bytes_text(data, size);
    _check(bytes);
    if (const std::optional<std::string> text = qv::rf::gunzip(bytes, qv::rf::TV_TEXT_MAX_BYTES)) {
        if (text->size() > qv::rf::TV_TEXT_MAX_BYTES) std::abort();
        _check(*text);
    }
    return 0;
}
