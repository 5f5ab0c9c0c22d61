/* A program of the C library's common parts: formatted output, number parsing, ctype, errno,
 * setjmp/longjmp, the time functions, streams, wide characters. Built by the i686 chain into a
 * module and run by plkrun (the export c_library_run), and built natively with a main() that calls
 * it: both must print exactly the same. Times are fixed values; TZ is set by the test. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>
#include <wctype.h>

/* Runs the C library one area at a time and prints what each call gives, so two builds can be
   compared by their text alone. c_library_run calls the sections in a fixed order, and each starts
   with a heading from section. They share stdout, errno, the two jump buffers and the process
   locale. The order matters: wide changes LC_CTYPE, so it comes after the ctype section, which
   runs in the locale it was started with. Values that vary from run to run, such as the current
   time, are printed as yes-or-no results. */
static void section(const char* name) {
    printf("== %s\n", name);
}

/* ---- printf family ---- */
static int formatted(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    /* The result is the length the whole text needs, even when less is stored. With a NULL buffer
       and size 0 nothing is written, and 123456 still gives 6. */
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

static void to_stream(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
}

static void output(void) {
    section("output");
    printf("[%d] [%i] [%u] [%x] [%X] [%o] [%#x] [%#o]\n", -42, 17, 3000000000u, 0xbeef, 0xbeef, 8,
           255, 8);
    /* A star takes its width from the arguments, so 4, 7 prints 7 in four columns. %06d counts the
       sign: -5 becomes -00005. */
    printf("[%+d] [% d] [%-6d] [%06d] [%*d] [%-*d] [%.3d]\n", 5, 5, 5, -5, 4, 7, 4, 7, 9);
    /* hh and h convert the argument to the narrower type before printing: 300 becomes 44 (300 -
       256) and 70000 becomes 4464 (70000 - 65536). */
    printf("[%ld] [%lld] [%llu] [%hhd] [%hd] [%zu] [%lx]\n", -123456789L, -1234567890123LL,
           18446744073709551615ULL, 300, 70000, sizeof(int), 0xFFFFFFFFUL);
    printf("[%c] [%s] [%.3s] [%8s] [%-8s] [%%]\n", 'Z', "text", "truncated", "right", "left");
    printf("[%e] [%E] [%f] [%.2f] [%g] [%G] [%.10g]\n", 12345.678, 0.000123, 3.14159, -2.005, 1e20,
           1e-10, 1.0 / 3);
    printf("[%a] [%10.3f] [%-10.1e] [%Lf] [%.0f]\n", 1.5, 2.0 / 3, 6.02e23, (long double)0.25, 2.5);
    /* fabs clears the sign of the NaN, which could otherwise show in the text as -nan. */
    printf("[%f] [%f] [%g]\n", HUGE_VAL, -HUGE_VAL, fabs((double)NAN));
    char buffer[32];
    /* Reading the pointer through volatile keeps the compiler from knowing the text's length, so
       the truncation happens in the library at run time. The text has 13 characters: snprintf
       returns 13 but stores seven, "a longe", and the null. */
    const char* volatile longer = "a longer text";
    int n = snprintf(buffer, 8, "%s", longer);
    printf("snprintf %d [%s]\n", n, buffer);
    n = sprintf(buffer, "%05.1f|%x", 3.14159, 48879);
    printf("sprintf %d [%s]\n", n, buffer);
    n = formatted(buffer, sizeof buffer, "%s-%d-%c", "va", 12, '!');
    printf("vsnprintf %d [%s]\n", n, buffer);
    n = formatted(NULL, 0, "%d", 123456);
    printf("length only %d\n", n);
    puts("puts line");
    fputs("fputs text\n", stdout);
    putchar('p');
    fputc('c', stdout);
    putc('\n', stdout);
    fwrite("fwrite\n", 1, 7, stdout);
    fprintf(stdout, "fprintf %s\n", "stdout");
    to_stream(stdout, "vfprintf %d\n", 99);
    fprintf(stderr, "to stderr %d\n", 1);
    fputs("fputs to stderr\n", stderr);
}

/* ---- numbers ---- */
static void parsing(void) {
    section("parsing");
    const char* texts[] = {"  42xyz", "-0x1F", "0755", "+12", "z", "2147483648", "-2147483649"};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        char* end;
        /* Successful conversions leave errno as it was, so it is cleared before each one;
           otherwise a range error would show up again on the next text. */
        errno = 0;
        /* Base 0 takes the base from the prefix: -0x1F is -31 and 0755 is 493. For "z" no digit is
           found, so end stays at the start and used is 0. The last two texts are just outside a
           32-bit long, which clamps them and sets ERANGE. */
        long v = strtol(texts[i], &end, 0);
        printf("strtol(%s) = %ld, used %d, errno %d\n", texts[i], v, (int)(end - texts[i]), errno);
    }
    char* end;
    printf("base 2 %ld, base 36 %ld, base 16 %lu\n", strtol("101101", NULL, 2),
           strtol("zz", NULL, 36), strtoul("ffffffff", NULL, 16));
    errno = 0;
    /* strtoul accepts a minus sign and negates in the unsigned type, so -1 gives ULONG_MAX and is
       no range error. */
    printf("strtoul(-1) %lu errno %d\n", strtoul("-1", NULL, 10), errno);
    printf("strtoll %lld strtoull %llu\n", strtoll("-9223372036854775808", NULL, 10),
           strtoull("18446744073709551615", NULL, 10));
    const char* doubles[] = {"3.25", "-1e-5", "  6.02e23rest", "0x1.8p3", "inf", "1e999", ".5e1"};
    for (size_t i = 0; i < sizeof doubles / sizeof doubles[0]; ++i) {
        errno = 0;
        /* Hexadecimal floats have a binary exponent: 0x1.8p3 is 1.5 * 8 = 12. 1e999 overflows to
           infinity with ERANGE, while "inf" gives infinity as an ordinary value. */
        double d = strtod(doubles[i], &end);
        printf("strtod(%s) = %.17g, used %d, errno %d\n", doubles[i], d, (int)(end - doubles[i]),
               errno);
    }
    printf("strtof %.9g atof %g atoi %d atol %ld\n", (double)strtof("0.1", NULL), atof("2.5e2"),
           atoi("  -77x"), atol("123456"));
    int a = 0, b = 0, c = 0, consumed = 0;
    unsigned x = 0;
    double d = 0;
    float f = 0;
    char word[16] = "", letters[16] = "", ch = 0;
    /* Eight items are stored. %i reads 017 as octal 15; the set [a-z] stops after abc, and %*s
       drops XYZ without counting it. The width 15 leaves room for the null in the 16-byte arrays. */
    int got = sscanf("12 0x1f 017 3.5 2.25 hello abcXYZ q", "%d %x %i %lf %f %15s %15[a-z]%*s %c",
                     &a, &x, &b, &d, &f, word, letters, &ch);
    printf("sscanf %d: %d %u %d %g %g %s %s %c\n", got, a, x, b, d, (double)f, word, letters, ch);
    /* %n stores the characters read so far, here 1, and does not add to the count, so got is 2. */
    got = sscanf("7 8", "%d%n %d", &a, &consumed, &c);
    printf("sscanf %d: %d %d %d\n", got, a, consumed, c);
    /* Input that ends before the first conversion gives EOF; input that does not match gives 0. */
    printf("sscanf of nothing %d, of letters %d\n", sscanf("", "%d", &a), sscanf("abc", "%d", &a));
}

/* ---- ctype ---- */
static void classes(void) {
    section("ctype");
    /* A function's address is taken here, so these tests call the library functions themselves
       even where the headers also define macros. */
    static const struct {
        const char* name;
        int (*test)(int);
    } tests[] = {
        {"alpha", isalpha}, {"digit", isdigit}, {"alnum", isalnum},   {"space", isspace},
        {"upper", isupper}, {"lower", islower}, {"punct", ispunct},   {"print", isprint},
        {"graph", isgraph}, {"cntrl", iscntrl}, {"xdigit", isxdigit},
    };
    for (size_t t = 0; t < sizeof tests / sizeof tests[0]; ++t) {
        unsigned count = 0, hash = 0;
        for (int c = 0; c < 128; ++c)
            if (tests[t].test(c)) {
                ++count;
                /* The hash depends on which characters match, not just how many: for digits it
                   starts with 48, then 48 * 31 + 49 = 1537. Unsigned arithmetic wraps, so overflow
                   is well defined. */
                hash = hash * 31 + (unsigned)c;
            }
        printf("%s: %u %u\n", tests[t].name, count, hash);
    }
    /* The macros, as the headers expand them. */
    unsigned macros = 0;
    /* The classifiers promise no more than a nonzero result, so != 0 makes each one 0 or 1 before
       it is weighted. A digit adds 2 + 11 = 13, being a hexadecimal digit too. */
    for (int c = 0; c < 128; ++c)
        macros = macros * 3 + (isalpha(c) != 0) + 2 * (isdigit(c) != 0) + (isspace(c) != 0) +
                 (isupper(c) != 0) * 5 + (ispunct(c) != 0) * 7 + (isxdigit(c) != 0) * 11;
    printf("macros %u, EOF %d %d\n", macros, isalpha(EOF) != 0, isdigit(EOF) != 0);
    char text[] = "Mixed Case 123!";
    for (char* p = text; *p; ++p) *p = (char)toupper((unsigned char)*p);
    printf("%s ", text);
    for (char* p = text; *p; ++p) *p = (char)tolower((unsigned char)*p);
    printf("%s\n", text);
}

/* ---- errno ---- */
static void errors(void) {
    section("errno");
    errno = 0;
    /* The number is too large even for a 64-bit long, so ERANGE is expected whatever the width of
       long. */
    strtol("999999999999999999999", NULL, 10);
    printf("overflow: %s\n", errno == ERANGE ? "ERANGE" : "other");
    errno = 0;
    strtod("1e-400", NULL);
    printf("underflow: %s\n", errno == ERANGE ? "ERANGE" : "other");
    errno = 0;
    FILE* f = fopen("/nonexistent-folder/file", "r");
    printf("fopen: %s %s\n", f == NULL ? "NULL" : "file", errno == ENOENT ? "ENOENT" : "other");
    errno = EDOM;
    printf("set and read: %d\n", errno == EDOM);
    printf("strerror(ERANGE): %s\n", strerror(ERANGE));
    errno = 0;
    double r = sqrt(-1.0);
    /* A NaN is the one value that differs from itself; comparing avoids printing its sign. */
    printf("sqrt(-1) is nan: %d\n", r != r);
    printf("pow %g floor %g fmod %g\n", pow(2.0, 10.5), floor(-2.5), fmod(10.0, 3.0));
}

/* ---- setjmp/longjmp ---- */
static jmp_buf outer, inner;
static int depth_reached;

/* Recurses down to depth 0 and jumps from there, abandoning all the frames in between.
   depth_reached therefore ends at 0. With a negative depth it returns without jumping. */
static void descend(int depth, int value) {
    if (depth < 0) return;
    depth_reached = depth;
    if (depth > 0)
        descend(depth - 1, value);
    else
        longjmp(outer, value);
}

static void jumps(void) {
    section("setjmp");
    /* volatile is needed: a plain local changed after setjmp has an indeterminate value once
       longjmp comes back. */
    volatile int counter = 0;
    /* Returns four times, with v and counter at 0 and 0, 10 and 1, 20 and 2, 30 and 3; then the
       test below stops the loop. */
    int v = setjmp(outer);
    printf("setjmp returned %d (counter %d)\n", v, counter);
    if (counter < 3) {
        ++counter;
        descend(10 + counter, counter * 10);
    }
    switch (setjmp(outer)) { /* 0 comes back as 1 */
        case 0:
            longjmp(outer, 0);
        case 1:
            puts("longjmp(0) gives 1");
            break;
        default:
            puts("longjmp(0) gives another value");
            break;
    }
    volatile int nested = 0;
    if (setjmp(inner) == 0) {
        nested = 1;
        /* The jump to inner lands in the else branch, so nested goes from 1 to 11. The 99 would
           appear only if something jumped to outer. */
        if (setjmp(outer) == 0) longjmp(inner, 5);
        nested = 99;
    } else {
        nested += 10;
    }
    printf("nested %d, depth reached %d\n", nested, depth_reached);
}

/* ---- time ---- */
static void print_tm(const char* what, const struct tm* t) {
    printf("%s: %04d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d\n", what, t->tm_year + 1900,
           t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, t->tm_wday, t->tm_yday,
           t->tm_isdst);
}

static void times(void) {
    section("time");
    const time_t moments[] = {0, 1000000000, 1234567890, 1719792000, 2147483647};
    char text[128];
    for (size_t i = 0; i < sizeof moments / sizeof moments[0]; ++i) {
        /* gmtime and localtime return pointers to static storage that a later call may overwrite,
           so the structures are copied at once. */
        struct tm utc = *gmtime(&moments[i]);
        struct tm local = *localtime(&moments[i]);
        print_tm("gmtime", &utc);
        print_tm("localtime", &local);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z %j %a %A %b %B %p %y %w %%", &local);
        printf("strftime: %s\n", text);
        time_t back = mktime(&local);
        printf("mktime back: %ld\n", (long)back);
    }
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 30; /* 1 March in a leap year */
    /* Hour 25 carries into the next day, so mktime gives 2 March 01:00 and also fills in the
       weekday and the day of the year. The -1 below lets the library decide on daylight saving. */
    t.tm_hour = 25;
    t.tm_isdst = -1;
    time_t normalised = mktime(&t);
    print_tm("normalised", &t);
    printf("normalised value %ld\n", (long)normalised);
    /* Ten characters and a null do not fit in 5, so the result is 0 and the contents of text are
       unspecified; only n is printed. */
    size_t n = strftime(text, 5, "%Y-%m-%d", &t);
    printf("strftime too small: %u\n", (unsigned)n);
    printf("difftime %.1f\n", difftime(moments[2], moments[1]));
    time_t now = time(NULL);
    printf("now is after 2020: %d\n", now > 1577836800);
    clock_t c = clock();
    printf("clock sane: %d\n", c != (clock_t)-1 && (double)c / CLOCKS_PER_SEC < 3600.0);
    printf("asctime: %s", asctime(gmtime(&moments[1])));
}

/* ---- streams and the rest ---- */
static int by_value(const void* a, const void* b) {
    int x = *(const int*)a, y = *(const int*)b;
    /* Comparing instead of subtracting gives -1, 0 or 1 without overflow for distant values. */
    return (x > y) - (x < y);
}

static void exit_function(void) {
    printf("atexit function ran\n");
}

static void streams(void) {
    section("streams");
    printf("setvbuf line %d\n", setvbuf(stdout, NULL, _IOLBF, 0));
    char line[64] = "";
    if (fgets(line, sizeof line, stdin)) printf("stdin line: %s", line);
    int number = 0;
    printf("scanf %d: %d\n", scanf("%d", &number), number);
    FILE* f = tmpfile();
    if (f) {
        fprintf(f, "first %d\nsecond\n", 1);
        fpos_t start;
        /* A stream open for update needs a repositioning call between writing and reading. */
        rewind(f);
        fgetpos(f, &start);
        fgets(line, sizeof line, f);
        printf("tmpfile: %s", line);
        printf("ftell %ld\n", ftell(f));
        fsetpos(f, &start);
        printf("after fsetpos: %c\n", fgetc(f));
        fseek(f, 0, SEEK_END);
        printf("end %ld, getc %d, eof %d, error %d\n", ftell(f), getc(f), feof(f) != 0,
               ferror(f) != 0);
        fclose(f);
    }
    int values[] = {5, -3, 9, 0, 12, -8, 4};
    qsort(values, 7, sizeof values[0], by_value);
    for (int i = 0; i < 7; ++i) printf("%d ", values[i]);
    int key = 9;
    /* bsearch relies on the order qsort made with the same comparison: -8 -3 0 4 5 9 12, so 9 is
       at index 5. */
    int* found = bsearch(&key, values, 7, sizeof values[0], by_value);
    printf("found at %d\n", found ? (int)(found - values) : -1);
    /* Division truncates toward zero and the remainder takes the dividend's sign: -7 / 2 is -3,
       remainder -1. */
    div_t q = div(-7, 2);
    ldiv_t lq = ldiv(100000L, 7L);
    lldiv_t llq = lldiv(-10000000000LL, 3LL);
    printf("div %d %d ldiv %ld %ld lldiv %lld %lld\n", q.quot, q.rem, lq.quot, lq.rem, llq.quot,
           llq.rem);
    char copy[32];
    /* strtok writes nulls into its text, so it needs a writable copy. A run of separators counts
       as one, and NULL continues from the position it keeps. */
    strcpy(copy, "tokens, split; here");
    for (char* token = strtok(copy, ",; "); token; token = strtok(NULL, ",; "))
        printf("<%s>", token);
    printf(" %d %d\n", (int)strlen("length"), strcmp("abc", "abd") < 0);
    printf("abs %d labs %ld llabs %lld\n", abs(-5), labs(-6L), llabs(-7LL));
    atexit(exit_function);
}

/* ---- wide characters, in UTF-8: the module's wchar_t is 16 bits, the host's 32 ---- */
static void wide(void) {
    section("wide");
    /* The multibyte conversions below follow LC_CTYPE, so this must come first. */
    printf("locale %s\n", setlocale(LC_CTYPE, "C.UTF-8") ? "set" : "missing");
    const wchar_t text[] = L"Gr\u00fc\u00dfe, \u0394x";
    printf("wcslen %u wcscmp %d wcsncmp %d\n", (unsigned)wcslen(text), wcscmp(text, L"Gr") > 0,
           wcsncmp(text, L"Gr", 2));
    printf("wcschr %d wcsrchr %d wcsstr %d\n", (int)(wcschr(text, L',') - text),
           (int)(wcsrchr(text, L'x') - text), (int)(wcsstr(text, L"\u00dfe") - text));
    wchar_t copy[32];
    wmemset(copy, L'*', 4);
    wmemcpy(copy + 4, text, 3);
    /* wmemset and wmemcpy add no terminator; without this wcslen would read on into unset
       elements. The length is 4 + 3 = 7. */
    copy[7] = 0;
    printf("wmem %u %d\n", (unsigned)wcslen(copy), wmemcmp(copy + 4, text, 3));
    /* Multibyte to wide and back, a two-byte character split across two calls. */
    const char bytes[] = "\xc3\xa9t\xc3\xa9";
    mbstate_t state;
    memset(&state, 0, sizeof state);
    wchar_t w = 0;
    /* One byte is an incomplete character: the result is (size_t)-2, and state keeps the part
       read. The second call returns 1 and completes U+00E9. */
    size_t first = mbrtowc(&w, bytes, 1, &state);
    size_t second = mbrtowc(&w, bytes + 1, 1, &state);
    printf("mbrtowc %d %d U+%04X\n", (int)first, (int)second, (unsigned)w);
    char out[8];
    memset(&state, 0, sizeof state);
    size_t n = wcrtomb(out, 0x394, &state);
    printf("wcrtomb %d %02x %02x\n", (int)n, (unsigned char)out[0], (unsigned char)out[1]);
    /* wctob gives EOF for 0xE9 because that character takes two bytes in UTF-8. */
    printf("btowc %u wctob %d %d\n", (unsigned)btowc('A'), wctob(L'z'), wctob(0xE9) == EOF);
    printf("towupper U+%04X towlower U+%04X\n", (unsigned)towupper(0xE9),
           (unsigned)towlower(0x394));
    printf("classes %d %d %d %d %d\n", !!iswalpha(0xFC), !!iswdigit(L'7'), !!iswspace(L' '),
           !!iswupper(0x394), !!iswctype(0xE9, wctype("lower")));
}

int c_library_run(int seed) {
    output();
    parsing();
    classes();
    errors();
    jumps();
    times();
    streams();
    wide();
    /* The result depends on the argument alone, so a caller can check that both pass through the
       call: 7 gives 42. */
    return seed * 6;
}
