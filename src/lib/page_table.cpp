#include "lib/page_table.h"

#include <brotli/decode.h>

#include <memory>

namespace brivana::pages {

std::string contentTypeFor(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ext = path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    return {};
}

std::string_view requestPath(std::string_view pathWithQuery) {
    const auto cut = pathWithQuery.find_first_of("?#");
    return cut == std::string_view::npos ? pathWithQuery : pathWithQuery.substr(0, cut);
}

namespace {

std::optional<std::string> decode(const PageEntry& entry) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::string out(entry.size, '\0');
    const uint8_t* next_in = entry.data;
    size_t avail_in = entry.dataSize;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
    size_t avail_out = out.size();
    // A stream that wants more room than the stored size, or ends short of it, is corrupt.
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0 || avail_in != 0)
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<ServedPage> serve(std::span<const PageEntry> table, std::string_view path) {
    const std::string_view key = requestPath(path);
    for (const PageEntry& entry : table) {
        if (key != entry.key) continue;
        auto bytes = decode(entry);
        if (!bytes) return std::nullopt;
        return ServedPage{std::move(*bytes), contentTypeFor(key)};
    }
    return std::nullopt;
}

}  // namespace brivana::pages
