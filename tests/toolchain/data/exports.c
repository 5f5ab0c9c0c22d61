/* A module in C: exported functions and data, statics, initialised and uninitialised data, and
   calls to functions and data that no input defines (the host provides them at load time). */
extern int host_log(const char* text, int value);
extern int host_counter;
extern void (*host_hook)(void);
extern int helper_twice(int value); /* from the archive */

int exported_data = 42;
int exported_table[4] = {1, 2, 3, 4};
int uninitialised_data;
char uninitialised_buffer[256];
const char greeting[] = "hello from the module";
static int static_total;
static int static_uninitialised;
int* data_pointer = &exported_data;

static int add_to_total(int value) {
    static_total += value;
    static_uninitialised ^= value;
    return static_total;
}

int exported_function(int value) {
    host_log(greeting, value);
    uninitialised_buffer[value & 255] = (char)value;
    return add_to_total(helper_twice(value)) + host_counter + uninitialised_data;
}

int another_export(void) {
    host_counter++;
    if (host_hook) host_hook();
    return host_log("another", exported_table[2]);
}
