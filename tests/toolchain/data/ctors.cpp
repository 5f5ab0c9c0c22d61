// A C++ module with a global constructor and destructor, so that the build adds start-up and
// shutdown code and links a second time.
extern "C" int host_log(const char* text, int value);

struct Registered {
    int value;
    Registered() : value(host_log("constructed", 1)) {}
    ~Registered() { host_log("destroyed", value); }
};

Registered registered_object;

int cxx_export(int x) {
    if (x < 0) throw x;
    return registered_object.value + x;
}

extern "C" int c_linkage_export(void) { return registered_object.value; }
