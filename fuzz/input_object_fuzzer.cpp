// The frame check of an input object, read from a file as the tool reads it, or the section
// reader on its own: the input's size picks one, so each execution opens the file once.
#include <cstddef>
#include <cstdint>

#include "coff/input_object.hpp"
#include "fuzz_support.hpp"
#include "startup/frame_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace plk;
    const std::string& path = fuzz::scratch_path(".o");
    fuzz::write_scratch(path, data, size);
    const std::vector<std::string> linker_words = {"ld", "-X", "-o", "plk_tmp.o", path};
    if (size % 2 == 0) {
        fuzz::run_quietly([&] { check_input_frames(linker_words); });
        return 0;
    }
    // The section reader on its own, with the section numbers the symbol table cannot name too.
    fuzz::run_quietly([&] {
        InputObject object = open_input_object(path);
        for (int16_t section : {int16_t{-2}, int16_t{0}, int16_t{1}, int16_t{2}, int16_t{0x7FFF}})
            read_section_start(object, section, 12);
    });
    return 0;
}
