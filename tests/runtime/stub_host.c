/* A host program linked with an import library's text, assembled for this machine: its calls
 * go through the stubs, which load the module on the first call. */
#include <stdio.h>

extern int _add(int, int);
extern int _mul3(int);
extern int _dlload_FOO(void);
extern int _dlunload_FOO(void);

static const char* branch(const void* stub) {
    unsigned char opcode = *(const unsigned char*)stub;
    return opcode == 0xE9 ? "jump" : opcode == 0xE8 ? "call" : "other";
}

int main(void) {
    printf("%s\n", branch((const void*)_add));
    printf("%d\n", _add(2, 3));
    printf("%s %s\n", branch((const void*)_add), branch((const void*)_mul3));
    printf("%d\n", _mul3(7));
    printf("%d\n", _dlunload_FOO());
    printf("%s %s\n", branch((const void*)_add), branch((const void*)_mul3));
    printf("%d\n", _mul3(-2));
    printf("%d\n", _dlload_FOO());
    return 0;
}
