#include "coff/input_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "coff/byte_order.hpp"
#include "driver/failure.hpp"

namespace plk {

namespace {

// Nothing when the file cannot be opened or read through (a directory opens but cannot be read).
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    std::vector<uint8_t> bytes;
    if (ok) {
        // A regular file is read to its known size; anything else grows until the end of data.
        bool regular = S_ISREG(st.st_mode);
        bytes.resize(regular ? static_cast<size_t>(st.st_size) : 65536);
        size_t used = 0;
        while (true) {
            if (used == bytes.size()) {
                if (regular) break;
                bytes.resize(bytes.size() * 2);
            }
            ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) ok = false;
            if (got <= 0) break;
            used += static_cast<size_t>(got);
        }
        bytes.resize(used);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

}  // namespace

InputObject open_input_object(const std::string& program_name, const std::string& path) {
    std::optional<std::vector<uint8_t>> bytes = read_whole_file(path);
    if (!bytes)
        fail(status_file,
             diagnostic(program_name, "cannot open object file `" + path + "' for reading\n"));
    InputObject object;
    object.path = path;
    object.bytes = std::move(*bytes);
    object.file_header = read_file_header(object.bytes, 0);
    return object;
}

std::optional<std::vector<uint8_t>> read_section_start(const InputObject& object,
                                                       int16_t section_number, size_t count) {
    // Section numbers below 1 would put the header before the section table.
    if (!object.file_header || section_number < 1) return std::nullopt;
    uint64_t header_at = file_header_size + uint64_t{object.file_header->f_opthdr} +
                         uint64_t(section_number - 1) * section_header_size;
    if (!fits(object.bytes.size(), header_at, section_header_size)) return std::nullopt;
    std::optional<SectionHeader> header =
        read_section_header(object.bytes, static_cast<size_t>(header_at));
    if (!header || !fits(object.bytes.size(), header->s_scnptr, count)) return std::nullopt;
    auto begin = object.bytes.begin() + header->s_scnptr;
    return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count));
}

}  // namespace plk
