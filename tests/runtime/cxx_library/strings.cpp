// std::string, std::map and std::vector of strings.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Each function reduces its string or container work to one int, so that a wrong position, count
// or length shows in the result.
extern "C" int string_find(void) {
    std::string s("hello world");
    // The last "o" is at 7 and "wor" at 6: 706.
    return static_cast<int>(s.find_last_of("o") * 100 + s.find("wor"));
}

extern "C" int string_concat(int n) {
    std::string text = "x";
    // For 7 this gives "x7-49/-2.333333", 15 characters.
    text += std::to_string(n) + "-" + std::to_string(n * n) + "/" + std::to_string(-n / 3.0);
    std::printf("concat: %s\n", text.c_str());
    return static_cast<int>(text.size());
}

extern "C" int map_words(void) {
    std::map<std::string, int> counts;
    std::istringstream words("the cat and the hat and the bat");
    for (std::string w; words >> w;) ++counts[w];
    for (const auto& [word, count] : counts) std::printf("%s=%d\n", word.c_str(), count);
    // Five distinct words and three of "the" make 53.
    return static_cast<int>(counts.size()) * 10 + counts["the"];
}

extern "C" int vector_strings(int n) {
    std::vector<std::string> items;
    // For n = 5 the numbers come as 0, 2, 4, 1, 3; a multiple of 7 makes them all 0.
    for (int i = 0; i < n; ++i) items.push_back("item" + std::to_string(i * 7 % n));
    std::sort(items.begin(), items.end(), std::greater<std::string>());
    std::string joined;
    for (const std::string& s : items) joined += (joined.empty() ? "" : ",") + s;
    std::printf("%s\n", joined.c_str());
    return static_cast<int>(joined.size());
}
