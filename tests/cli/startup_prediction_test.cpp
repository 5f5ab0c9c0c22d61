// The start-up objects predicted from the input objects go with the first link; when the linker
// output calls for something else, the link runs again, as it would have without the prediction.
// A stand-in linker writes a prepared linker output whatever its inputs and notes each run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testlib/coff_builder.hpp"
#include "testlib/file_text.hpp"
#include "testlib/files.hpp"
#include "testlib/module_parser.hpp"
#include "testlib/process.hpp"

namespace {

using namespace plk::test;

TEST(StartupPrediction, WrongPredictionLinksAgainAsWithoutIt) {
    TempDir dir;
    // The input has a constructor table; the linker output the stand-in writes has none.
    CoffBuilder input = single_section({0xC3});
    CoffSection ctors;
    ctors.name = ".ctors";
    ctors.contents = {0, 0, 0, 0};
    input.sections.push_back(ctors);
    input.add_symbol(CoffSymbol{.name = "_f", .scnum = 1, .sclass = coff::c_ext});
    ASSERT_TRUE(write_file(dir.file("in.o"), input.build()));
    CoffBuilder output = single_section({0xC3, 0x90, 0x90, 0x90});
    output.add_symbol(CoffSymbol{.name = "_g", .scnum = 1, .sclass = coff::c_ext});
    ASSERT_TRUE(write_file(dir.file("prepared.o"), output.build()));
    write_script(dir.file("ld"),
                 "#!/bin/sh\necho \"$*\" >> links\n"
                 "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                 "cp prepared.o \"$out\"\n");
    RunOptions options;
    options.cwd = dir.path();
    options.env["PLK_LD"] = dir.file("ld");
    options.env["PLK_LD_LIBRARY_PATH"] = dir.path();
    RunResult r = run_tool_binary({"-V", "-o", "m.plk", "in.o"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string front = " -X -S -r -o plk_tmp.o -L " + dir.path() + " -T plk.ld in.o";
    // The echo shows the first link as it runs, with the predicted object; the second is silent.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), dir.file("ld") + front + " plk_tmpi.o \n");
    EXPECT_EQ(read_text(dir.file("links")),
              front.substr(1) + " plk_tmpi.o\n" + front.substr(1) + "\n");
    ParsedModule m = parse_extended_module(read_file(dir.file("m.plk")));
    EXPECT_EQ(m.init_offset, -1);
    EXPECT_EQ(m.fini_offset, -1);
    for (const char* temp : {"plk_tmp.o", "plk_tmpi.o", "plk_tmpf.o"})
        EXPECT_FALSE(dir.exists(temp)) << temp;
}

}  // namespace
