// Observing a run that ends early: the RunExit a piece of code throws, if any.
#pragma once

#include <optional>

#include "driver/failure.hpp"

namespace plk::test {

template <typename Body>
std::optional<RunExit> run_exit(Body&& body) {
    try {
        body();
    } catch (const RunExit& exit) {
        return exit;
    }
    return std::nullopt;
}

}  // namespace plk::test
