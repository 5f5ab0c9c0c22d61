// A static object whose constructor and destructor print at start-up and shutdown.
#include <cstdio>
#include <string>

namespace {

struct Announcer {
    Announcer() : text("static object") { std::printf("%s constructed\n", text.c_str()); }
    ~Announcer() { std::printf("%s destroyed\n", text.c_str()); }
    std::string text;
} announcer;

}  // namespace

extern "C" int static_length(void) {
    return static_cast<int>(announcer.text.size());
}
