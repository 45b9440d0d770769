// api/upload.php: files sent into a session (multipart POST) and served back by their address.
#include <algorithm>
#include <cctype>
#include <set>

#include "auth.h"
#include "clock.h"
#include "crypto.h"
#include "fault_injection.h"
#include "http_common.h"
#include "routes.h"
#include "sessions.h"

namespace brivana {

namespace {

// The longest name kept, in bytes.
constexpr size_t kMaxName = 120;

// Drops folders, control characters and characters that break header quoting; keeps UTF-8.
std::string cleanName(const std::string& raw, const std::string& kind) {
    std::string base = raw;
    size_t slash = base.find_last_of("/\\");
    // Keeps only the part after the last / or \.
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::string out;
    for (unsigned char c : base) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == ';') continue;
        out.push_back(static_cast<char>(c));
    }
    while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(out.begin());
    if (out.size() > kMaxName) {
        size_t cut = kMaxName;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    // An empty result becomes "<kind>.bin", such as "photo.bin", or "archivo.bin" when no kind was
    // given.
    if (out.empty()) out = (kind.empty() ? "archivo" : kind) + ".bin";
    return out;
}

std::string cleanMime(const std::string& raw) {
    std::string m;
    // Parameters after ';' and spaces are dropped and letters lowercased, so "Image/PNG;
    // charset=x" becomes "image/png".
    for (char c : raw.substr(0, raw.find(';'))) {
        if (c != ' ') m.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    size_t slash = m.find('/');
    // Requires type/subtype with both parts nonempty, at most 100 characters, all of them letters,
    // digits or / . + -; anything else becomes application/octet-stream.
    bool ok = !m.empty() && m.size() <= 100 && slash != std::string::npos && slash > 0 &&
              slash + 1 < m.size() && std::all_of(m.begin(), m.end(), [](char c) {
                  return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' ||
                         c == '+' || c == '-';
              });
    return ok ? m : "application/octet-stream";
}

// Types a browser may show in place without running anything.
bool inlineSafe(const std::string& mime) {
    static const std::set<std::string> safe = {
        "image/png",  "image/jpeg", "image/gif",  "image/webp", "image/bmp",
        "image/avif", "text/plain", "audio/mpeg", "audio/ogg",  "audio/wav",
        "audio/webm", "video/mp4",  "video/webm"};
    return safe.count(mime) > 0;
}

std::string asciiFallback(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        // Each lead byte of a multi-byte character becomes "_" below, so "é" gives a single "_".
        if ((c & 0xC0) == 0x80) continue;  // one "_" per UTF-8 character, not per byte
        out.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%'
                          ? static_cast<char>(c)
                          : '_');
    }
    return out;
}

// Percent-encodes each byte other than letters, digits and - . _ ~ for filename*, so a space
// becomes %20.
std::string pctEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Text fields of the multipart form are read through the file accessor; an absent field gives "".
std::string field(const httplib::Request& req, const char* name) {
    return req.has_file(name) ? req.get_file_value(name).content : std::string();
}

void upload(App& app, const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data()) throw ApiError(status::kBadRequest, msg::kBadRequest);
    const std::string idText = field(req, "id");
    const std::string roleText = field(req, "role");
    std::string kind = field(req, "kind");
    if (kind.size() > 32) throw ApiError(status::kBadRequest, msg::kBadRequest);
    const int64_t sid = idFromText(idText);
    const Role role = roleFromText(roleText);
    // Checked before the file is touched. For a technician it returns the record whose name
    // becomes the chat author.
    auto tech = authorize(app, req, sid, role, /*needCsrf=*/true);
    if (!req.has_file("file")) throw ApiError(status::kBadRequest, "Falta el archivo.");
    const httplib::MultipartFormData& f = req.get_file_value("file");
    if (f.content.size() > app.cfg.uploadLimit)
        throw ApiError(status::kPayloadTooLarge, "El archivo es demasiado grande.");
    auto s = loadSession(app, sid);
    if (!s) throw ApiError(status::kForbidden, msg::kForbidden);
    if (!isOpen(s->status)) throw ApiError(status::kConflict, msg::kEnded);

    const std::string name = cleanName(f.filename, kind);
    const std::string mime = cleanMime(f.content_type);
    // A random download key, embedded by fileUrl into the file's address.
    const std::string key = randomHex(16);
    const char* sender = role == Role::Tech ? "tech" : "client";
    const std::string author = role == Role::Tech ? tech->name : s->clientName;
    int64_t fid = 0;
    {
        // The quota charge, the file row and the chat line share one transaction, which is
        // committed only after all three succeed. chargeQuota throws on a full quota before
        // anything is inserted.
        Tx tx(app.db);
        chargeQuota(app, sid, Stored::File, 1, static_cast<int64_t>(f.content.size()));
        Stmt ins(app.db,
                 "INSERT INTO files (session_id, sender, kind, name, mime, size, dl_key, data, at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        ins.args(sid, sender, kind, name, mime, static_cast<int64_t>(f.content.size()), key);
        ins.bindBlob(8, f.content);
        ins.bind(9, nowS());
        ins.run();
        fid = app.db.lastInsertId();
        // The file also shows up in the chat, as a line carrying it.
        addMessage(app, sid, sender, author, name, fid);
        tx.commit();
    }
    sendOk(res, {{"file",
                  {{"id", fid},
                   {"name", name},
                   {"mime", mime},
                   {"size", f.content.size()},
                   {"url", fileUrl(fid, sid, key)}}}});
}

void download(App& app, const httplib::Request& req, httplib::Response& res) {
    int64_t fid = 0, sid = 0;
    // Ids that fail to parse answer 404, the same as a missing file.
    try {
        fid = idFromText(req.get_param_value("id"));
        sid = idFromText(req.get_param_value("s"));
    } catch (const ApiError&) {
        throw ApiError(status::kNotFound, msg::kNotFound);
    }
    const std::string k = req.get_param_value("k");
    std::string name, mime, data, key;
    int64_t owner = 0;
    {
        auto rd = app.db.read();
        Stmt st(rd, "SELECT session_id, name, mime, data, dl_key FROM files WHERE id = ?");
        st.args(fid);
        if (!st.step()) throw ApiError(status::kNotFound, msg::kNotFound);
        owner = st.i64(0);
        name = st.text(1);
        mime = st.text(2);
        data = st.blob(3);
        key = st.text(4);
    }
    // A wrong session or key gives the same 404 as a missing file; the key is compared with
    // ctEqual.
    if (owner != sid || !ctEqual(k, key)) throw ApiError(status::kNotFound, msg::kNotFound);
    // Types outside inlineSafe are always sent as an attachment, typed application/octet-stream;
    // dl=1 forces an attachment for the others.
    const bool asDownload = req.get_param_value("dl") == "1" || !inlineSafe(mime);
    const std::string type = inlineSafe(mime) ? mime : "application/octet-stream";
    // filename carries an ASCII copy of the name, and filename* carries the exact UTF-8 name.
    res.set_header("Content-Disposition", std::string(asDownload ? "attachment" : "inline") +
                                              "; filename=\"" + asciiFallback(name) +
                                              "\"; filename*=UTF-8''" + pctEncode(name));
    // With default-src 'none' and sandbox, a file shown inline cannot load other resources or run
    // script.
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_header("Cache-Control", "private, max-age=3600");
    res.status = status::kOk;
    res.set_content(std::move(data), type.c_str());
}

}  // namespace

void registerUploadRoutes(httplib::Server& svr, App& app) {
    svr.Post("/api/upload.php", [&app](const httplib::Request& req, httplib::Response& res) {
        // injectFault may answer the request itself, in which case the handler is skipped.
        if (injectFault(app, "upload", req, res)) return;
        upload(app, req, res);
    });
    svr.Get("/api/upload.php", [&app](const httplib::Request& req, httplib::Response& res) {
        if (injectFault(app, "download", req, res)) return;
        download(app, req, res);
    });
}

}  // namespace brivana
