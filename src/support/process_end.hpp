// The end of a run whose work is over: what the process's exit does anyway is left to it.
#pragma once

#include <tuple>
#include <type_traits>

namespace plk {

// A build checked by the sanitizers ends as any program does, so that the leak check at the
// exit sees every buffer freed.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// Said by a program when the step it begins is its last, so that what that step no longer uses
// can stay until the process ends (`ruz3iva`'s module build, when no import library follows);
// tests that build in-process never say it, and free everything as usual.
void run_ends_with_this_step();
bool run_ends_with_step();

namespace detail {
void keep_until_exit(void* values);
}

// Takes the values (moved in) out of the run when its last step is under way: their memory, large
// buffers and mappings, goes with the process's exit rather than block by block as the run
// unwinds. Only for what no later step uses and what holds no thread or file that one needs;
// otherwise (and in a sanitized build) the caller destroys them as usual.
template <typename... Values>
void leave_to_exit(Values&&... values) {
    static_assert((std::is_rvalue_reference_v<Values&&> && ...), "values are moved in");
    if (sanitized_build || !run_ends_with_step()) return;
    detail::keep_until_exit(new std::tuple<std::remove_cvref_t<Values>...>(std::move(values)...));
}

// Ends the process with `status` after flushing the standard streams: the helper threads, idle
// by now and blocking the cleanup's signals, are not woken and joined one by one, and no static
// object is destroyed. In a sanitized build it stops the helpers and returns, and the caller
// returns `status` from main.
void finish_process(int status);

}  // namespace plk
