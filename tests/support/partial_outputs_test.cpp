// The cleanup registry holds the module and its debug companion at once: an interrupted run
// removes both, and the names they were to replace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/output_file.hpp"
#include "support/cleanup_registry.hpp"
#include "testlib/files.hpp"
#include "testlib/run_exit.hpp"

namespace plk::test {
namespace {

class PartialOutputs : public InTempDir {};

TEST_F(PartialOutputs, AnInterruptRemovesBothResultsAndTheFilesTheyReplace) {
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing" : "new");
        if (replacing) {
            ASSERT_TRUE(write_file("m.plk", std::vector<uint8_t>{1}));
            ASSERT_TRUE(write_file("m.plk.debug", std::vector<uint8_t>{2}));
        }
        OutputFile module("m.plk", true);
        OutputFile companion("m.plk.debug", true, PartialOutput::companion);
        module.write(std::string("module"));
        companion.write(std::string("companion"));
        EXPECT_EQ(dir_.entries().size(), replacing ? 4u : 2u);
        remove_files_after_signal();
        EXPECT_EQ(dir_.entries(), std::vector<std::string>{});
        reset_cleanup_state();
    }
}

TEST_F(PartialOutputs, ReleasingOneLeavesTheOtherRegistered) {
    OutputFile companion("m.plk.debug", true, PartialOutput::companion);
    companion.close();
    register_partial_output("m.plk.debug", true, std::string(), PartialOutput::companion);
    {
        OutputFile module("m.plk", true);
        module.close();
    }
    // The module is in place and released; the companion is still the run's to remove.
    remove_partial_output();
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"m.plk"});
}

}  // namespace
}  // namespace plk::test
