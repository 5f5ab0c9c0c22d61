// A module in a folder that takes no new files, the module itself writable: written in place,
// but only once every check of the build is over, locked while it is written, and emptied when
// the write fails. The tool runs as a user whom the folder's permissions bind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "cli/background_run.hpp"
#include "cli/fault_fixture.hpp"

using namespace plk::test;

namespace {

// The module a normal build writes from `linked`: the reference for a build in place.
std::vector<uint8_t> module_built_from(const std::vector<uint8_t>& linked) {
    FaultRun run;
    run.set_linker_output(linked);
    RunResult r = run.run({"-o", "m.plk", "a.o"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(run.dir.file("m.plk"));
}

const std::vector<uint8_t>& old_module() {
    static const std::vector<uint8_t> bytes =
        module_built_from(linker_output(5, false, false, 64 * 1024));
    return bytes;
}

const std::vector<uint8_t>& new_module() {
    static const std::vector<uint8_t> bytes =
        module_built_from(linker_output(3, false, false, 96 * 1024));
    return bytes;
}

// A run whose module, mods/m.plk, lies in a folder the tool's user cannot add files to; with
// `tmpfs`, the folder is a small file system of its own (256 KB).
class InPlaceRun {
  public:
    explicit InPlaceRun(bool tmpfs = false) : folder_(run.dir.file("mods")) {
        run.as_other_user();
        run.set_linker_output(linker_output(3, false, false, 96 * 1024));
        ::mkdir(folder_.c_str(), 0755);
        if (tmpfs)
            mounted_ =
                ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
        put(old_module());
        // Another user's folder as the superuser; one's own, closed, otherwise.
        if (!run.other_user()) ::chmod(folder_.c_str(), 0555);
    }
    ~InPlaceRun() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    std::string module() const { return folder_ + "/m.plk"; }
    std::string folder() const { return folder_; }

    // The module's bytes, written into the same file (it keeps its owner).
    void put(const std::vector<uint8_t>& bytes) {
        int fd = ::open(module().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        if (run.other_user()) {
            ASSERT_EQ(::chown(module().c_str(), 65534, 65534), 0);
        }
    }

    FaultRun run;

  private:
    std::string folder_;
    bool mounted_ = false;
};

// What may stand under the name after a run: the new module (status 0), the old one (a failure
// before the writing began) or nothing at all (a failed write: 0 bytes).
void expect_whole_or_nothing(const RunResult& r, const InPlaceRun& in_place,
                             const std::string& what) {
    const std::vector<uint8_t> now = read_file(in_place.module());
    const std::string name = "mods/m.plk";
    if (r.status == 0) {
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE(now == new_module()) << what << ": a module that is not the new one";
    } else if (now.empty()) {
        EXPECT_EQ(r.status, 254) << what;
        EXPECT_EQ(r.err, tool_binary() + ": cannot write file `" + name +
                             "' in place; its old contents are lost\n")
            << what;
    } else {
        EXPECT_EQ(r.status, 254) << what;
        EXPECT_EQ(r.err, tool_binary() + ": cannot write file `" + name + "'\n") << what;
        EXPECT_TRUE(now == old_module()) << what << ": neither the old module nor nothing";
    }
}

}  // namespace

// A failed check leaves the old module as it was (it is never opened for writing); a good build
// replaces it with exactly the module a build beside it writes.
TEST(InPlaceOutput, FailedChecksKeepTheOldModuleGoodBuildsReplaceIt) {
    struct Case {
        std::string what;
        std::vector<uint8_t> linked;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"unresolved symbol",
         linker_output(3, true, false, 96 * 1024),
         {"-o", "mods/m.plk", "a.o"},
         253,
         ": unresolved symbol `_missing'\n"},
        {"legacy symbol not found",
         linker_output(3, false, false, 96 * 1024),
         {"-1", "mods/m.plk", "_absent", "a.o"},
         252,
         ": symbol `_absent' not found\n"},
        {"good build", linker_output(3, false, false, 96 * 1024), {"-o", "mods/m.plk", "a.o"}, 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InPlaceRun in_place;
        in_place.run.set_linker_output(c.linked);
        RunResult r = in_place.run.run(c.args);
        EXPECT_EQ(r.status, c.status);
        const std::string program = c.args[0] == "-1" ? "derure" : tool_binary();
        EXPECT_EQ(r.err, c.err.empty() ? "" : program + c.err);
        EXPECT_TRUE(read_file(in_place.module()) == (c.status == 0 ? new_module() : old_module()));
        EXPECT_EQ(in_place.run.left_files(), std::vector<std::string>{"mods"});
    }
}

// The disk full at every level the module's write can meet: each run leaves the new module, the
// old one, or an empty file with the message that says so; never a module cut short. A file-size
// limit cuts the write itself short.
TEST(InPlaceOutput, FullDiskAtEveryLevelAndAFileSizeLimit) {
    int outcomes[3] = {};  // new, old, empty
    bool mounted = false;
    for (uint64_t left = 0; left <= 64 * 1024; left += 4096) {
        const std::string what = std::to_string(left) + " bytes left";
        InPlaceRun in_place(true);
        if (!in_place.mounted()) break;
        mounted = true;
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(in_place.folder().c_str(), &fs), 0);
        const uint64_t free_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
        ASSERT_GT(free_bytes, left);
        ASSERT_TRUE(write_file(in_place.folder() + "/filler",
                               std::vector<uint8_t>(free_bytes - left, 'f')));
        RunResult r = in_place.run.run({"-o", "mods/m.plk", "a.o"});
        expect_whole_or_nothing(r, in_place, what);
        const std::vector<uint8_t> now = read_file(in_place.module());
        ++outcomes[r.status == 0 ? 0 : now.empty() ? 2 : 1];
    }
    if (mounted) {
        EXPECT_GT(outcomes[0], 0) << "no level left room for the module";
        EXPECT_GT(outcomes[1], 0) << "no level was too full for the module";
    } else {
        ADD_FAILURE() << "no tmpfs could be mounted (the test needs the superuser)";
    }

    // 50 KB of the module's 96 KB: the write fails half-way, the file is left empty.
    InPlaceRun in_place;
    RunResult r = in_place.run.run_after("ulimit -f 100; trap - XFSZ", {"-o", "mods/m.plk", "a.o"});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, tool_binary() +
                         ": cannot write file `mods/m.plk' in place; its old contents are lost\n");
    EXPECT_EQ(read_file(in_place.module()), std::vector<uint8_t>{});
    EXPECT_EQ(in_place.run.left_files(), std::vector<std::string>{"mods"});
}

// Writers in place take turns: while another holds the module's lock the build waits, the old
// module untouched, and writes the whole module once it is free; a signal while it waits leaves
// the old module.
TEST(InPlaceOutput, WritersInPlaceTakeTurns) {
    for (int signal_number : {0, SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number == 0 ? "released" : strsignal(signal_number));
        InPlaceRun in_place;
        int held = ::open(in_place.module().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        BackgroundRun tool(in_place.run, {"-o", "mods/m.plk", "a.o"});
        const bool blocked = tool.wait_until_blocked_in(SYS_flock);
        EXPECT_TRUE(blocked);
        EXPECT_TRUE(read_file(in_place.module()) == old_module());
        if (signal_number != 0 && blocked) ::kill(tool.pid(), signal_number);
        ::close(held);
        RunResult r = tool.finish();
        if (signal_number == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(in_place.module()) == new_module());
        } else {
            EXPECT_TRUE(r.signaled);
            EXPECT_EQ(r.status, 128 + signal_number);
            EXPECT_TRUE(read_file(in_place.module()) == old_module());
        }
        EXPECT_EQ(in_place.run.left_files(), std::vector<std::string>{"mods"});
    }

    // Two builds from different folders at once, into one module: always one whole module.
    const std::vector<uint8_t> other = module_built_from(linker_output(9, false, false, 160 * 1024));
    InPlaceRun in_place;
    FaultRun second;
    second.as_other_user();
    second.set_linker_output(linker_output(9, false, false, 160 * 1024));
    for (int round = 0; round < 10; ++round) {
        RunResult first_result, second_result;
        std::thread a([&] { first_result = in_place.run.run({"-o", in_place.module(), "a.o"}); });
        std::thread b([&] { second_result = second.run({"-o", in_place.module(), "a.o"}); });
        a.join();
        b.join();
        EXPECT_EQ(first_result.status, 0) << first_result.err;
        EXPECT_EQ(second_result.status, 0) << second_result.err;
        const std::vector<uint8_t> now = read_file(in_place.module());
        EXPECT_TRUE(now == new_module() || now == other) << "round " << round << ": a mixed module";
    }
}
