// Calls the virtual functions of shapes.cpp's classes through the base class.
#include <cstdio>
#include <memory>
#include <vector>

#include "shared.hpp"

extern "C" int virtual_areas(int n) {
    std::vector<std::unique_ptr<Shape>> shapes;
    shapes.emplace_back(make_square(n));
    shapes.emplace_back(make_rectangle(n, n + 1));
    int total = 0;
    for (const auto& s : shapes) {
        std::printf("%s: %d\n", s->name().c_str(), s->area());
        total += s->area();
    }
    return total;
}
