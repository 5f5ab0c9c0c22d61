/*
 * Checks that fail throws a RunExit with the status, here -2 for status_file, and the message
 * unchanged.
 */
#include "support/failure.hpp"

#include <gtest/gtest.h>

TEST(Failure, CarriesStatusAndMessage) {
    try {
        plk::fail(plk::status_file, "ruz3iva: cannot read PLK module `x.plk'\n");
        FAIL() << "fail returned";
    } catch (const plk::RunExit& exit) {
        EXPECT_EQ(exit.status, -2);
        EXPECT_EQ(exit.message, "ruz3iva: cannot read PLK module `x.plk'\n");
    }
}
