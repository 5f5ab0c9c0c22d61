/*
 * checked throws below zero; guarded returns the negated message length, so -5 gives -11.
 */
#include <stdexcept>
#include <string>
static int checked(int v)
{
    if (v < 0) throw std::runtime_error("negative " + std::to_string(v));
    return v * 2;
}
extern "C" int guarded(int v)
{
    try {
        return checked(v);
    } catch (const std::exception& e) {
        return -static_cast<int>(std::string(e.what()).size());
    }
}
