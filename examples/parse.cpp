// demo.plk, C++ part: a global object with a constructor and a destructor, and an exception that
// is thrown and caught inside the module.
#include "host.h"
#include "util.h"

namespace {

struct ParseError {
    const char *reason;
    int position;
};

class Registry {
public:
    Registry() { host_log("demo: registry ready"); }
    ~Registry() { host_log("demo: registry closed"); }
    void add(int value) { total_ += value; ++count_; }
    int total() const { return total_; }
    int count() const { return count_; }

private:
    int total_ = 0;
    int count_ = 0;
};

Registry registry;  // constructed by the module's start-up code, destroyed at unload

int parse_list(const char *text)
{
    int position = 0;
    int sum = 0;
    for (;;) {
        int value = 0;
        int digits = util_digits(text + position, &value);
        if (digits == 0) throw ParseError{"digit expected", position};
        sum += value;
        registry.add(value);
        position += digits;
        if (text[position] == '\0') return sum;
        if (text[position] != ',') throw ParseError{"comma expected", position};
        ++position;
    }
}

}  // namespace

// Sum of a comma-separated list of numbers, or -1 - position of the first error.
extern "C" int demo_parse(const char *text)
{
    try {
        return parse_list(text);
    } catch (const ParseError &error) {
        host_log(error.reason);
        return -1 - error.position;
    }
}

extern "C" int demo_parsed_count() { return registry.count(); }
