/* wide.plk: 64-bit arithmetic, which i386 code does through the compiler's helper routines
 * (___divdi3, ___moddi3, ___udivdi3, ___umoddi3), and a 64 KB local array, whose pages the
 * compiler's code probes one by one (___chkstk_ms) before it uses them. */

/* (high * 2^32 + low) / divisor and its remainder, signed and unsigned. */
int wide_divide(int high, unsigned low, int divisor) {
    long long value = (long long)((unsigned long long)(unsigned)high << 32 | low);
    return (int)(value / divisor);
}

int wide_remainder(int high, unsigned low, int divisor) {
    long long value = (long long)((unsigned long long)(unsigned)high << 32 | low);
    return (int)(value % divisor);
}

unsigned wide_udivide(unsigned high, unsigned low, unsigned divisor) {
    unsigned long long value = (unsigned long long)high << 32 | low;
    return (unsigned)(value / divisor);
}

unsigned wide_uremainder(unsigned high, unsigned low, unsigned divisor) {
    unsigned long long value = (unsigned long long)high << 32 | low;
    return (unsigned)(value % divisor);
}

/* Fills a 64 KB table on the stack with step * i and adds up every 97th entry. */
int wide_table_sum(int step) {
    volatile unsigned char table[65536];
    for (unsigned i = 0; i < sizeof table; ++i) table[i] = (unsigned char)(step * (int)i);
    int sum = 0;
    for (unsigned i = 0; i < sizeof table; i += 97) sum += table[i];
    return sum;
}
