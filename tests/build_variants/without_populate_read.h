// Forced in front of a source file to build it as on a system whose headers do not yet name
// MADV_POPULATE_READ (Linux headers before 5.14). The include guard keeps the later include of
// the header from naming it again.
#pragma once

#include <sys/mman.h>

#undef MADV_POPULATE_READ
