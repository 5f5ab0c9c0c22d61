// One unresolved symbol with 65,536 references of one kind, one more than an entry can count: the
// run ends with status -4 and the message, at that symbol, and leaves no module, whichever way
// the walk goes.
#include <gtest/gtest.h>

#include "module/build_module.hpp"
#include "module_fixture.hpp"
#include "support/output_file.hpp"
#include "testlib/captured_output.hpp"

namespace plk::test {
namespace {

constexpr uint32_t too_many = 65536;
const std::string too_many_message =
    "ruz3iva: FATAL ERROR: too many relocations for unresolved symbol `_hot'\n";

// A section of a few megabytes, so that an image written meanwhile is still being written when
// the walk fails; `_hot` before a referenced undefined symbol and an export, which the run must
// never get to.
CoffBuilder hot_output(uint16_t type) {
    CoffBuilder b = single_section(std::vector<uint8_t>(4u << 20, 0x90));
    b.add_symbol(defined(".text", 0, coff::c_stat));
    const uint32_t hot = b.add_symbol(undefined("_hot"));
    const uint32_t later = b.add_symbol(undefined("_later"));
    b.add_symbol(defined("_export", 16));
    std::vector<CoffRelocation>& relocations = b.sections[0].relocations;
    for (uint32_t j = 0; j < too_many; ++j) relocations.push_back({4 * j, hot, type});
    relocations.push_back({8, later, coff::reloc_addr32});
    return b;
}

class ReferenceLimit : public InTempDir {};

TEST_F(ReferenceLimit, OneTooManyEndsTheRunWithoutAModule) {
    for (uint16_t type : {coff::reloc_rel32, coff::reloc_addr32}) {
        const CoffBuilder output = hot_output(type);
        ASSERT_TRUE(write_file("plk_tmp.o", output.build()));
        const ObjectImage image = load_image(output);
        for (bool in_shares : {false, true}) {
            for (unsigned workers : {1u, 4u}) {
                for (bool whole_build : {false, true}) {
                    SCOPED_TRACE(std::string(type == coff::reloc_rel32 ? "relative" : "absolute") +
                                 (in_shares ? ", in shares" : ", in one step") + ", " +
                                 std::to_string(workers) + " workers" +
                                 (whole_build ? ", whole build" : ", walk alone"));
                    const std::string path = dir_.file("m.plk");
                    ASSERT_TRUE(write_file(path, bytes_of("an older module")));
                    ModuleSettings options = default_options(path);
                    options.allow_unresolved = true;
                    // A build that prints nothing writes the image while the references are
                    // grouped.
                    options.verbose = !in_shares;
                    ScopedTableWorkers guard(workers);
                    CapturedOutput captured_out(stdout);
                    CapturedOutput captured_err(stderr);
                    std::optional<RunExit> exit = run_exit([&] {
                        if (whole_build) {
                            std::vector<std::string> linker_words;
                            build_module(options, linker_words);
                            return;
                        }
                        OutputFile file(path, /*partial=*/true);
                        try {
                            walk_symbols(image, options);
                        } catch (...) {
                            file.abandon();  // what the module's owner does on a failed walk
                            throw;
                        }
                    });
                    const std::string out = captured_out.text();
                    const std::string err = captured_err.text();
                    remove_partial_output();  // what the end of the run does
                    ASSERT_TRUE(exit);
                    EXPECT_EQ(exit->status, status_fatal);
                    EXPECT_EQ(err, too_many_message);
                    EXPECT_EQ(out, "") << "nothing after _hot is looked at";
                    EXPECT_FALSE(dir_.exists("m.plk"));
                    reset_cleanup_state();
                }
            }
        }
    }
}

}  // namespace
}  // namespace plk::test
