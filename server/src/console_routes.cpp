// /console/: the technician's pages, and the session engine script beside them.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "http_common.h"
#include "routes.h"

namespace brivana {

namespace fs = std::filesystem;

namespace {

// The extension is lowercased before lookup, so "LOGO.PNG" gets image/png. Only the last suffix
// counts ("app.min.js" is ".js"), and an unknown one gets application/octet-stream.
std::string contentType(const fs::path& p) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".map", "application/json; charset=utf-8"}};
    std::string ext = p.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The file under root named by rel, after resolving every link; nothing outside root.
std::optional<fs::path> confined(const std::string& root, const std::string& rel) {
    // Names holding a NUL or a backslash are refused outright.
    if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // relative_path drops a leading '/' so the name always lands under base; weakly_canonical then
    // resolves '..' and links in the parts that exist.
    fs::path target = fs::weakly_canonical(base / fs::path(rel).relative_path(), ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(target, ec)) target /= "index.html";
    // Canonical again, so the file must exist and a link in the last part, including index.html,
    // is resolved too.
    target = fs::canonical(target, ec);
    if (ec || !fs::is_regular_file(target, ec)) return std::nullopt;
    auto b = base.native(), t = target.native();
    // The byte after base must be '/', so a sibling such as "/srv/console2" does not pass for base
    // "/srv/console", and base itself is refused by the length test.
    if (t.size() <= b.size() || t.compare(0, b.size(), b) != 0 || t[b.size()] != '/')
        return std::nullopt;
    return target;
}

// Reads the whole file into memory; no-cache makes browsers revalidate instead of reusing a stale
// copy.
bool serveFile(const fs::path& p, httplib::Response& res) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    res.status = status::kOk;
    res.set_content(ss.str(), contentType(p).c_str());
    res.set_header("Cache-Control", "no-cache");
    return true;
}

}  // namespace

void registerConsoleRoutes(httplib::Server& svr, App& app) {
    svr.Get("/console",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/console/"); });
    svr.Get("/console/(.*)", [&app](const httplib::Request& req, httplib::Response& res) {
        std::string rel = req.matches[1];
        std::optional<fs::path> file;
        // Only rtc.js comes from pagesDir; every other name comes from consoleDir, with an empty
        // name meaning index.html.
        if (rel == "rtc.js") {
            file = confined(app.cfg.pagesDir, "rtc.js");
        } else {
            file = confined(app.cfg.consoleDir, rel.empty() ? "index.html" : rel);
        }
        // A missing file and one that cannot be opened both answer 404.
        if (!file || !serveFile(*file, res)) sendError(res, status::kNotFound, msg::kNotFound);
    });
}

}  // namespace brivana
