// String streams and the standard streams, interleaved with the C library's output.
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

// Formats n in a string stream, then alternates iostream and stdio output on the same descriptors;
// the result is the formatted length, 28 for n = 10.
extern "C" int stream_format(int n) {
    std::ostringstream o;
    // std::hex lasts until std::dec, but setw pads only the next field.
    o << "n=" << n << " hex=" << std::hex << n << std::dec << " f=" << std::fixed
      << std::setprecision(2) << n / 3.0 << " w=[" << std::setw(6) << std::left << n << "]";
    std::cout << o.str() << '\n';
    std::printf("printf between\n");
    std::cout << "cout again " << n * 2 << std::endl;
    std::cerr << "to cerr " << n << std::endl;
    std::fprintf(stderr, "fprintf to stderr\n");
    std::istringstream in("12 34.5 word");
    int i = 0;
    double d = 0;
    std::string w;
    in >> i >> d >> w;
    std::cout << i + 1 << ' ' << d * 2 << ' ' << w << std::endl;
    return static_cast<int>(o.str().size());
}
