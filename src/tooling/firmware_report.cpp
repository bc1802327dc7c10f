/*
 * Renders ImageFindings and DirFindings either as ordered JSON or as "key: value" text lines. Both
 * forms consult reached(), which works out from the recorded tags and the GblImage which of the
 * walk's values were actually reached. A value that was not reached is null in JSON and left out
 * of the text. imageObject and imageLines show the same image fields in the same order. The public
 * functions add the verdict, and for a directory they also add the version file, the version
 * comparison and the warnings. ordered_json keeps the keys in the order they are set.
 */
#include "tooling/firmware_report.h"

#include <cstdio>

namespace mp::tooling {
namespace {

using json = nlohmann::ordered_json;

// An empty refusal means the file was accepted, so it becomes null rather than "".
json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The 16 bytes become 32 lowercase hex digits, first byte first: bytes 0x0a, 0xff, and so on give
// a string starting "0aff".
std::string productIdText(const std::array<std::uint8_t, 16>& id) {
    std::string out;
    // Three characters hold the two hex digits plus snprintf's terminator.
    char two[3];
    for (std::uint8_t b : id) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
        out += two;
    }
    return out;
}

// How far the walk got, and so which of its values mean something: the
// format version once the header tag was read whole; the flags once that
// version was 3 (another version's flags mean nothing); the CRC-32 once the
// end tag was reached; the padding once the image ended there.
struct Reached {
    // gbl is null when the findings hold no image. Otherwise it points into the ImageFindings, so
    // a Reached must not outlive the findings it came from.
    const ncp::GblImage* gbl = nullptr;
    bool header = false;
    bool flags = false;
    bool endTag = false;
    bool end = false;
};

Reached reached(const ImageFindings& f) {
    Reached r;
    if (!f.gbl) return r;
    r.gbl = &*f.gbl;
    // The header counts as read only when the first tag is the header tag and is long enough to
    // hold its value; a cut-short first tag leaves formatVersion unshown.
    r.header =
        !f.tags.empty() && f.tags.front().id == ncp::kGblHeaderTag && f.tags.front().length >= ncp::kGblHeaderValueSize;
    // The major version is the top byte of formatVersion: 0x03000000 >> 24 gives 3.
    r.flags = r.header && r.gbl->formatVersion >> 24 == ncp::kGblFormatMajor;
    // The end tag counts only when it is the last tag reached and is exactly four bytes long, the
    // size of a CRC-32.
    r.endTag = !f.tags.empty() && f.tags.back().id == ncp::kGblEndTag && f.tags.back().length == 4;
    // A nonzero length marks an image that ended at its end tag; only then is trailing shown.
    r.end = r.gbl->length != 0;
    return r;
}

// What the walk learnt, with nulls for what it did not reach.
json imageObject(const ImageFindings& f) {
    const Reached r = reached(f);
    const ncp::GblImage* gbl = r.gbl;
    json out;
    out["path"] = f.path;
    // size is null when the file was refused before the walk started.
    out["size"] = f.size ? json(*f.size) : json(nullptr);
    out["format_version"] = r.header ? json(ncp::hex32(gbl->formatVersion)) : json(nullptr);
    out["signed"] = r.flags ? json(gbl->isSigned()) : json(nullptr);
    out["encrypted"] = r.flags ? json(gbl->encrypted()) : json(nullptr);
    // application depends only on the application info being present, not on reached().
    if (gbl && gbl->app) {
        out["application"] = {{"type", ncp::hex32(gbl->app->type)},
                              {"version", ncp::hex32(gbl->app->version)},
                              {"version_text", appVersionText(gbl->app->version)},
                              {"capabilities", ncp::hex32(gbl->app->capabilities)},
                              {"product_id", productIdText(gbl->app->productId)}};
    } else {
        out["application"] = nullptr;
    }
    json tags = json::array();
    for (const ncp::GblTag& t : f.tags) {
        // A tag id with no known name yields an empty name, which is shown as null.
        const std::string_view name = ncp::gblTagName(t.id);
        tags.push_back({{"offset", t.offset},
                        {"length", t.length},
                        {"id", ncp::hex32(t.id)},
                        {"name", name.empty() ? json(nullptr) : json(std::string(name))}});
    }
    out["tags"] = std::move(tags);
    // This is shown whenever a GblImage exists, even if the walk stopped early, so it counts only
    // the program bytes that were reached.
    out["program_bytes"] = gbl ? json(gbl->payloadBytes) : json(nullptr);
    out["crc32"] = r.endTag ? json(ncp::hex32(gbl->crc)) : json(nullptr);
    out["padding"] = r.end ? json(gbl->trailing) : json(nullptr);
    out["refusal"] = textOrNull(f.refusal);
    return out;
}

std::string textLine(const std::string& key, const std::string& value) { return key + ": " + value + "\n"; }

std::string yesOrNo(bool b) { return b ? "yes" : "no"; }

std::string imageLines(const ImageFindings& f) {
    const Reached r = reached(f);
    const ncp::GblImage* gbl = r.gbl;
    std::string out = textLine("image", f.path);
    if (f.size) out += textLine("size", std::to_string(*f.size) + " bytes");
    if (r.header) out += textLine("format version", ncp::hex32(gbl->formatVersion));
    if (r.flags) {
        out += textLine("signed", yesOrNo(gbl->isSigned()));
        out += textLine("encrypted", yesOrNo(gbl->encrypted()));
    }
    if (gbl && gbl->app) {
        out += textLine("application type", ncp::hex32(gbl->app->type));
        out += textLine("application version",
                        ncp::hex32(gbl->app->version) + " (" + appVersionText(gbl->app->version) + ")");
        out += textLine("application capabilities", ncp::hex32(gbl->app->capabilities));
        out += textLine("product id", productIdText(gbl->app->productId));
    }
    if (!f.tags.empty()) {
        out += "tags:\n";
        // snprintf cuts a row longer than the buffer short rather than writing past it.
        char row[96];
        for (const ncp::GblTag& t : f.tags) {
            const std::string_view name = ncp::gblTagName(t.id);
            std::snprintf(row, sizeof row, "  %s at offset %zu, length %lu", ncp::hex32(t.id).c_str(), t.offset,
                          static_cast<unsigned long>(t.length));
            out += row;
            out += name.empty() ? std::string("\n") : ": " + std::string(name) + "\n";
        }
    }
    if (gbl) out += textLine("program data", std::to_string(gbl->payloadBytes) + " bytes");
    if (r.endTag) out += textLine("end tag CRC-32", ncp::hex32(gbl->crc));
    if (r.end) out += textLine("padding after the end tag", std::to_string(gbl->trailing) + " bytes");
    return out;
}

}  // namespace

json imageJson(const ImageFindings& f) {
    json out;
    // The refusal appears both here and inside "image", because imageObject sets it too.
    out["accepted"] = f.refusal.empty();
    out["refusal"] = textOrNull(f.refusal);
    out["image"] = imageObject(f);
    return out;
}

json dirJson(const DirFindings& f) {
    json out;
    // For a directory this is the first refusal the agent meets, which may be the version file's
    // while image.refusal still holds the image's own.
    out["accepted"] = f.refusal.empty();
    out["refusal"] = textOrNull(f.refusal);
    out["firmware_dir"] = f.dir;
    out["image"] = imageObject(f.image);
    out["fw_version"] = {{"path", f.version.path},
                         {"text", f.version.text ? json(*f.version.text) : json(nullptr)},
                         {"refusal", textOrNull(f.version.refusal)}};
    out["versions_agree"] = f.versionsAgree ? json(*f.versionsAgree) : json(nullptr);
    out["warnings"] = f.warnings;
    return out;
}

std::string imageText(const ImageFindings& f) {
    std::string out = imageLines(f);
    out += textLine("accepted", yesOrNo(f.refusal.empty()));
    if (!f.refusal.empty()) out += textLine("refusal", f.refusal);
    return out;
}

std::string dirText(const DirFindings& f) {
    std::string out = textLine("firmware directory", f.dir);
    out += imageLines(f.image);
    // Each file's own refusal follows that file's lines; the overall verdict comes at the end.
    if (!f.image.refusal.empty()) out += textLine("image refused", f.image.refusal);
    out += textLine("fw_version", f.version.path);
    if (f.version.text) out += textLine("version", *f.version.text);
    if (!f.version.refusal.empty()) out += textLine("fw_version refused", f.version.refusal);
    if (f.versionsAgree) out += textLine("versions agree", yesOrNo(*f.versionsAgree));
    out += textLine("accepted", yesOrNo(f.refusal.empty()));
    if (!f.refusal.empty()) out += textLine("refusal", f.refusal);
    for (const std::string& w : f.warnings) out += textLine("warning", w);
    return out;
}

}  // namespace mp::tooling
