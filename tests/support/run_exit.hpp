// Observing runs that end early, and tests that run in a folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/failure.hpp"
#include "support/process.hpp"
#include "support/temp_files.hpp"

namespace plk::test {

// The RunExit that `body` ends with, or nothing when it returns.
template <typename Body>
std::optional<RunExit> run_exit(Body&& body) {
    try {
        body();
    } catch (const RunExit& exit) {
        return exit;
    }
    return std::nullopt;
}

// A fresh folder that is the current directory for the test's duration, where the fixed
// temporary names (plk_tmp.o and the others) are made; the cleanup starts unarmed.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char* previous = getcwd(nullptr, 0);
        previous_ = previous;
        std::free(previous);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        reset_cleanup_state();
    }
    void TearDown() override {
        reset_cleanup_state();
        ASSERT_EQ(chdir(previous_.c_str()), 0);
    }

    TempDir dir_;
    std::string previous_;
};

}  // namespace plk::test
