// What the objects of the C++ test module share: a thrown class with a destructor and a class
// hierarchy whose virtual functions are defined in another object than the one calling them.
#pragma once

#include <string>

struct Tracked {
    explicit Tracked(int v);
    Tracked(const Tracked& other);
    ~Tracked();
    int value;
};

struct Shape {
    virtual ~Shape();
    virtual int area() const = 0;
    virtual std::string name() const = 0;
};

Shape* make_square(int side);
Shape* make_rectangle(int width, int height);

void raise_runtime_error(int n);
void raise_tracked(int n);
