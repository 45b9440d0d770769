// The embedded page set: the page files, stored as brotli streams in the executable.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brivana::pages {

struct PageEntry {
    const char* key;            // the file's path with a leading "/"
    std::size_t size;           // the size of the file before compression
    const unsigned char* data;  // one brotli stream
    std::size_t dataSize;
};

struct ServedPage {
    std::string bytes;
    std::string contentType;
};

// The table compiled into the executable.
std::span<const PageEntry> builtinTable();

// "text/html", "text/javascript" or "text/css" by the path's extension; empty for anything else.
std::string contentTypeFor(std::string_view path);

// The path of a request without its query and fragment.
std::string_view requestPath(std::string_view pathWithQuery);

// Looks the path up and decompresses a fresh copy. No answer (not found) for a
// path outside the table and for an entry whose stream does not decode to
// exactly the stored size.
std::optional<ServedPage> serve(std::span<const PageEntry> table, std::string_view path);
inline std::optional<ServedPage> serve(std::string_view path) {
    return serve(builtinTable(), path);
}

}  // namespace brivana::pages
