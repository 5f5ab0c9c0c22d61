#include "driver/temp_files.hpp"

#include <cstdio>

namespace plk {
namespace {

bool armed = false;
bool partial_registered = false;
bool partial_regular = false;
std::string partial_path;

}  // namespace

void arm_cleanup() { armed = true; }

bool cleanup_armed() { return armed; }

void remove_temp_files() {
    if (!armed) return;
    std::remove(tmp_object_name);
    std::remove(tmp_assembly_name);
}

void register_partial_output(const std::string& path, bool regular_file) {
    partial_path = path;
    partial_regular = regular_file;
    partial_registered = true;
}

void release_partial_output() {
    partial_registered = false;
    partial_path.clear();
}

void remove_partial_output() {
    // A device such as /dev/null is never removed: only a regular file the run created or cut.
    if (partial_registered && partial_regular) std::remove(partial_path.c_str());
    release_partial_output();
}

void run_exit_cleanup() {
    remove_partial_output();
    remove_temp_files();
}

void reset_cleanup_state() {
    armed = false;
    release_partial_output();
}

}  // namespace plk
