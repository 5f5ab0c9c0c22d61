// Throws what catch.cpp catches: a standard exception and a class with a destructor.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "shared.hpp"

Tracked::Tracked(int v) : value(v) {
    std::printf("Tracked %d made\n", value);
}
Tracked::Tracked(const Tracked& other) : value(other.value) {
    std::printf("Tracked %d copied\n", value);
}
Tracked::~Tracked() {
    std::printf("Tracked %d destroyed\n", value);
}

void raise_runtime_error(int n) {
    if (n > 0) throw std::runtime_error("failure number " + std::to_string(n));
}

void raise_tracked(int n) {
    Tracked local(n + 1000);  // destroyed while the exception passes
    if (n > 0) throw Tracked(n);
}
