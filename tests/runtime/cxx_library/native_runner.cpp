// The native counterpart of the loader's test host: the same sources linked into one 32-bit
// program with the host's compiler, each SYMBOL (a module name, with its leading underscore)
// called with its integer arguments and its result printed on a line, as the loader's hosts do.
//
//   native_runner [--parallel] SYMBOL[:INT...]...
//
// With --parallel two threads make each call at once, and one line gets both results.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Entry = int (*)(int, int, int, int);

struct Call {
    Entry entry = nullptr;
    int arguments[4] = {0, 0, 0, 0};
};

Call parse(const std::string& request) {
    Call c;
    size_t colon = request.find(':');
    std::string name = request.substr(1, colon == std::string::npos ? colon : colon - 1);
    c.entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, name.c_str()));
    if (c.entry == nullptr) {
        std::fprintf(stderr, "native_runner: no function `%s'\n", name.c_str());
        std::exit(1);
    }
    for (int k = 0; colon != std::string::npos && k < 4; ++k) {
        size_t next = request.find(':', colon + 1);
        c.arguments[k] = static_cast<int>(
            std::strtoll(request.substr(colon + 1, next - colon - 1).c_str(), nullptr, 0));
        colon = next;
    }
    return c;
}

int run(const Call& c) {
    return c.entry(c.arguments[0], c.arguments[1], c.arguments[2], c.arguments[3]);
}

}  // namespace

int main(int argc, char** argv) {
    bool parallel = argc > 1 && std::strcmp(argv[1], "--parallel") == 0;
    for (int i = parallel ? 2 : 1; i < argc; ++i) {
        Call c = parse(argv[i]);
        if (parallel) {
            pthread_barrier_t start;
            pthread_barrier_init(&start, nullptr, 2);
            int results[2] = {0, 0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([&, t] {
                    pthread_barrier_wait(&start);
                    results[t] = run(c);
                });
            for (std::thread& t : threads) t.join();
            pthread_barrier_destroy(&start);
            std::printf("%d %d\n", results[0], results[1]);
        } else {
            std::printf("%d\n", run(c));
        }
        std::fflush(stdout);
    }
    return 0;
}
