#include "driver/tool_settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "driver/failure.hpp"

namespace plk {
namespace {

// Set to the empty string counts as set: only an absent variable takes the default.
std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value ? std::string(value) : std::string(fallback);
}

}  // namespace

ToolSettings read_tool_settings() {
    ToolSettings settings;
    settings.compiler = setting("PLK_CC", "gcc");
    settings.assembler = setting("PLK_AS", "as");
    settings.archiver = setting("PLK_AR", "ar");
    settings.linker = setting("PLK_LD", "ld");
    settings.linker_script = setting("PLK_SC", "plk.ld");
    if (const char* path = std::getenv("PLK_LD_LIBRARY_PATH")) {
        settings.library_dir = path;  // taken as it stands, backslashes included
    } else if (const char* root = std::getenv("ZVDIR")) {
        // No separator is trimmed or added: "c:\zv\" gives "c:/zv//lib".
        settings.library_dir = std::string(root) + "/lib";
        std::replace(settings.library_dir.begin(), settings.library_dir.end(), '\\', '/');
    } else {
        fail(status_no_library_dir,
             "Error: neither PLK_LD_LIBRARY_PATH nor ZVDIR are set in environment\n");
    }
    return settings;
}

std::vector<std::string> split_tool_words(const std::string& setting) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a quote pair alone ('' or "") makes an empty word
    const size_t size = setting.size();
    for (size_t i = 0; i < size; ++i) {
        char c = setting[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        if (c == '\\' && i + 1 < size && setting[i + 1] == '\n') {
            ++i;  // line continuation: both characters vanish
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= size) {
                word += c;  // a backslash at the very end stays itself
            } else {
                word += setting[++i];
            }
        } else if (c == '\'') {
            // Everything up to the closing quote is literal; an unclosed quote runs to the end.
            size_t end = setting.find('\'', i + 1);
            if (end == std::string::npos) end = size;
            word.append(setting, i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i; i < size && setting[i] != '"'; ++i) {
                char d = setting[i];
                if (d == '\\' && i + 1 < size) {
                    char next = setting[i + 1];
                    if (next == '\n') {
                        ++i;
                        continue;
                    }
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        word += next;
                        ++i;
                        continue;
                    }
                }
                word += d;
            }
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace plk
