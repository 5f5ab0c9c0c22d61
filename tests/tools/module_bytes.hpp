// The crafted modules of the tools' tests come from the test library.
#pragma once

#include "support/module_builder.hpp"
