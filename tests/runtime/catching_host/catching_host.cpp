// A 32-bit C++ host for the loader's tests: loads a module twice, calls exports through plk_call
// inside a try block, and prints what each call returned or threw, one line at a time: the calls
// in the second copy, then, after it is unloaded, in the first. A module that carries its own
// C++ library never throws into these handlers: its library ends the process instead.
//
//   catching_host MODULE [SYMBOL[:INT...]]...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plk_loader.h"

// At namespace scope, as in the module: the run time matches the two by their names.
struct ModuleError {
    int code;
};

namespace {

int call(const plk_module* module, const std::string& request) {
    std::vector<std::string> words;
    for (size_t from = 0;;) {
        const size_t colon = request.find(':', from);
        words.push_back(request.substr(from, colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    std::vector<int32_t> arguments;
    for (size_t k = 1; k < words.size(); ++k)
        arguments.push_back(static_cast<int32_t>(std::strtoll(words[k].c_str(), nullptr, 0)));
    void* function = plk_export(module, words[0].c_str());
    if (function == nullptr) {
        std::fprintf(stderr, "catching_host: no export `%s'\n", words[0].c_str());
        return -1;
    }
    try {
        std::printf("%d\n",
                    static_cast<int>(plk_call(function, arguments.data(), arguments.size())));
    } catch (const ModuleError& error) {
        std::printf("caught ModuleError %d\n", error.code);
    } catch (int value) {
        std::printf("caught int %d\n", value);
    } catch (...) {
        std::printf("caught something else\n");
    }
    std::fflush(stdout);
    return 0;
}

int run_calls(const plk_module* module, char** requests, int count) {
    for (int k = 0; k < count; ++k)
        if (call(module, requests[k]) != 0) return -1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: catching_host MODULE [SYMBOL[:INT...]]...\n");
        return 2;
    }
    plk_module* first = plk_load(argv[1], nullptr);
    plk_module* second = first != nullptr ? plk_load(argv[1], nullptr) : nullptr;
    if (first == nullptr || second == nullptr) {
        std::fprintf(stderr, "catching_host: %s\n", plk_last_error());
        return 1;
    }
    const auto a = reinterpret_cast<uintptr_t>(plk_base(first));
    const auto b = reinterpret_cast<uintptr_t>(plk_base(second));
    const bool apart = a + plk_size(first) <= b || b + plk_size(second) <= a;
    std::printf("copies: %s\n", apart && a != b ? "apart" : "overlapping");
    if (run_calls(second, argv + 2, argc - 2) != 0) return 1;
    plk_unload(second);
    std::printf("first copy\n");
    std::fflush(stdout);
    if (run_calls(first, argv + 2, argc - 2) != 0) return 1;
    plk_unload(first);
    return 0;
}
