#include "driver/response_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "support/failure.hpp"

namespace plk {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[noreturn]] void fail_too_large(const std::string& name) {
    fail(status_usage, diagnostic("more than " + std::to_string(response_file_byte_limit >> 20) +
                                  " MB of response files read, the last `" + name + "'\n"));
}

// The whole text of a regular file (or pipe); none when it cannot be opened or read. `budget`
// is what the run may still read; past it the run ends.
std::optional<std::string> read_response_file(const std::string& path, size_t& budget) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        text.emplace();
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                if (static_cast<size_t>(got) > budget) {
                    ::close(fd);
                    fail_too_large(path);
                }
                budget -= static_cast<size_t>(got);
                text->append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                text.reset();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

// The words of `text` into `words`; false (and the words so far) once there would be more than
// `limit`.
bool split_words(const std::string& text, size_t limit, std::vector<std::string>& words) {
    std::string word;
    bool in_word = false;  // a pair of quotes alone ("" or '') makes an empty word
    char quote = 0;
    auto end_word = [&] {
        if (words.size() == limit) return false;
        words.push_back(std::move(word));
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // The next character as it is; a backslash at the very end is dropped.
            if (++i < text.size()) word += text[i];
            in_word = true;
        } else if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (is_blank(c)) {
            if (in_word && !end_word()) return false;
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    return !in_word || end_word();
}

struct Expansion {
    std::vector<std::string> words;
    std::vector<std::string>* files = nullptr;
    int files_read = 0;
    size_t budget = response_file_byte_limit;
    size_t words_read = 0;

    void add(const std::string& word, int depth) {
        std::optional<std::string> text;
        if (word.size() > 1 && word[0] == '@') text = read_response_file(word.substr(1), budget);
        if (!text) {
            words.push_back(word);
            return;
        }
        if (files != nullptr) files->push_back(word.substr(1));
        const std::string name = word.substr(1);
        if (depth >= response_file_depth_limit)
            fail(status_usage, diagnostic("response file `" + name + "' is nested more than " +
                                          std::to_string(response_file_depth_limit) +
                                          " deep (does a file name itself?)\n"));
        if (++files_read > response_file_count_limit)
            fail(status_usage, diagnostic("more than " + std::to_string(response_file_count_limit) +
                                          " response files read, the last `" + name + "'\n"));
        std::vector<std::string> inner_words;
        const bool within = split_words(*text, response_file_word_limit - words_read, inner_words);
        text.reset();
        if (!within)
            fail(status_usage, diagnostic("more than " + std::to_string(response_file_word_limit) +
                                          " words in response files, the last `" + name + "'\n"));
        words_read += inner_words.size();
        for (const std::string& inner : inner_words) add(inner, depth + 1);
    }
};

}  // namespace

std::vector<std::string> split_response_words(const std::string& text) {
    std::vector<std::string> words;
    split_words(text, SIZE_MAX, words);
    return words;
}

std::vector<std::string> expand_response_files(const std::vector<std::string>& argv,
                                               std::vector<std::string>* files_read) {
    if (argv.empty()) return argv;
    Expansion expansion;
    expansion.files = files_read;
    expansion.words.reserve(argv.size());
    expansion.words.push_back(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i) expansion.add(argv[i], 0);
    return std::move(expansion.words);
}

}  // namespace plk
