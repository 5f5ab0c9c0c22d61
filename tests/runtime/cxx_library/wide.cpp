// std::wstring and the wide streams: the module's wchar_t is 16 bits, the host's 32.
#include <cwctype>
#include <sstream>
#include <string>

extern "C" int wide_string(void) {
    std::wstring w = L"Wide";
    w += L" string";
    size_t at = w.find(L"str");
    for (wchar_t& c : w) c = static_cast<wchar_t>(std::towupper(c));
    std::wostringstream o;
    o << w << L' ' << 42 << L' ' << 2.5;
    std::wstring s = o.str();
    int alpha = 0;
    for (wchar_t c : s) alpha += std::iswalpha(c) ? 1 : 0;
    return static_cast<int>(at * 10000 + s.size() * 100 + alpha) * (w == L"WIDE STRING" ? 1 : -1);
}
