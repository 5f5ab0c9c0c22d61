// The classes whose virtual functions shapes_use.cpp calls.
#include <string>

#include "shared.hpp"

// The factories below return heap objects that the caller must delete through Shape; defining the
// virtual destructor here places Shape's vtable in this object.
Shape::~Shape() {}

namespace {

struct Rectangle : Shape {
    Rectangle(int w, int h) : width(w), height(h) {}
    int area() const override { return width * height; }
    std::string name() const override { return "rectangle " + std::to_string(width); }
    int width, height;
};

struct Square : Rectangle {
    explicit Square(int side) : Rectangle(side, side) {}
    // area() is inherited: side 3 sets width and height, giving 9.
    std::string name() const override { return "square " + std::to_string(width); }
};

}  // namespace

Shape* make_square(int side) {
    return new Square(side);
}
Shape* make_rectangle(int width, int height) {
    return new Rectangle(width, height);
}
