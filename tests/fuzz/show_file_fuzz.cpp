// tests/fuzz/show_file_fuzz.cpp: a show file opened from disk, as File > Open does; a show that
// opens is then closed with File > New, so every input starts from an empty show.
#include <cstddef>
#include <cstdint>
#include <string>

#include "show/show_file.hpp"
#include "tests/fuzz/fuzz_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = qv::fuzz::fresh_data_dir() / "fuzz.qvl";
    qv::fakes::write_file(file, std::string(qv::fuzz::bytes_text(data, size)));
    if (qv::show::open_show_from(file).ok) qv::show::new_show();
    return 0;
}
