// The crafted modules of the tools' tests come from the test library.
#pragma once

#include "testlib/module_builder.hpp"
