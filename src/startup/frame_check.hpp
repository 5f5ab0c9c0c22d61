// The frame check: whether the input objects' frame records leave the module's frame table to
// the stand-in routine rather than registering it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coff/input_object.hpp"

namespace plk {

// The name of the frame sections' symbols, in input objects and in the linker output.
inline constexpr std::string_view eh_frame_section_name = ".eh_frame";

// The outcome of the frame check, of one object or of the input objects together.
enum class FrameCheck : uint8_t {
    fails,   // a CIE with another augmentation than "zR": the frames are registered
    passes,  // every CIE found says "zR" (or there is none)
};

// The outcome found before for an input object, by its word on the linker's command line.
using FrameOutcomes = std::map<std::string, FrameCheck>;

// The frame check of the input objects among the linker's words: the outcome of the last one
// examined (FrameCheck::fails when there is none); those in `known_outcomes` are not read
// again. An object that cannot be opened fails as `open_input_object` does; one that cannot be
// read as COFF with status_file and the corrupt-object message of `fail_object_corrupt`.
FrameCheck check_input_frames(const std::vector<std::string>& linker_words,
                              const FrameOutcomes& known_outcomes = {});

// An input object for the frame check: the text after the last '.' is exactly "o" or "O", and
// it is not the linker output plk_tmp.o (under any directory, in any case).
bool is_input_object_entry(std::string_view entry);

// The bytes of a ".eh_frame" symbol's section that the check reads, from its start.
inline constexpr size_t frame_start_size = 12;

// One ".eh_frame" symbol, by the first frame_start_size bytes of its section's contents (nothing
// when they are unavailable: the section header or the bytes lie outside the file): it passes
// unless the section starts with a CIE (identifier 0) whose augmentation is not "zR".
bool frame_start_passes(std::optional<std::span<const uint8_t>> start);

// FrameCheck::passes when every ".eh_frame" symbol of the object passes (or it has none);
// nothing when it cannot be read as COFF.
std::optional<FrameCheck> input_frames_outcome(const InputObject& object);

// Ends the run: the object at `path` cannot be read as COFF (status_file).
[[noreturn]] void fail_object_corrupt(const std::string& path);

}  // namespace plk
