// Observing runs that end early, and tests that run in a folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "testlib/process.hpp"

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

// The name the run's messages begin with, for the life of this object; the previous one after.
class ScopedProgramName {
  public:
    explicit ScopedProgramName(const std::string& name) : previous_(program_name()) {
        set_program_name(name);
    }
    ~ScopedProgramName() { set_program_name(previous_); }
    ScopedProgramName(const ScopedProgramName&) = delete;
    ScopedProgramName& operator=(const ScopedProgramName&) = delete;

  private:
    std::string previous_;
};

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
        previous_program_ = program_name();
    }
    void TearDown() override {
        set_program_name(previous_program_);
        reset_cleanup_state();
        ASSERT_EQ(chdir(previous_.c_str()), 0);
    }

    TempDir dir_;
    std::string previous_;
    std::string previous_program_;
};

}  // namespace plk::test
