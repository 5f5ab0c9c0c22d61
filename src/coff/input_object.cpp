#include "coff/input_object.hpp"

#include <utility>

#include "coff/object_extent.hpp"
#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/file_bytes.hpp"

namespace plk {

InputObject open_input_object(const std::string& path) {
    std::optional<InputObject> object = read_input_object(path);
    if (!object)
        fail(status_file, diagnostic("cannot open object file `" + path + "' for reading\n"));
    return std::move(*object);
}

std::optional<InputObject> read_input_object(const std::string& path) {
    // Read into a buffer of its own (another process may rewrite it meanwhile), as far as its
    // headers reach.
    std::optional<FilePrefix> file = FilePrefix::open(path.c_str());
    if (!file || !read_object_extent(*file, UINT32_MAX)) return std::nullopt;
    InputObject object;
    object.path = path;
    object.bytes = file->take();
    if (const FileHeader* header = record_at<FileHeader>(object.bytes, 0))
        object.file_header = *header;
    return object;
}

std::optional<std::vector<uint8_t>> read_section_start(const InputObject& object,
                                                       int16_t section_number, size_t count) {
    // Section numbers below 1 would put the header before the section table.
    if (!object.file_header || section_number < 1) return std::nullopt;
    uint64_t header_at = file_header_size + uint64_t{object.file_header->f_opthdr} +
                         uint64_t(section_number - 1) * section_header_size;
    const SectionHeader* header = record_at<SectionHeader>(object.bytes, header_at);
    if (header == nullptr || !fits(object.bytes.size(), header->s_scnptr, count))
        return std::nullopt;
    auto begin = object.bytes.begin() + header->s_scnptr;
    return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count));
}

}  // namespace plk
