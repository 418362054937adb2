#include "startup/custom_xml.h"

#include <expat.h>

#include <cstring>
#include <memory>

namespace Vexa {

namespace {

// The document is read in an encoding of our own, whatever it declares:
// ASCII stands for itself and each byte from 0x80 on for one letter of the
// block U+D700..U+D77F (Hangul syllables, so they may appear in names as
// the bytes of a GBK name do). A value is turned back into the file's bytes
// on the way out; a character reference to that block comes out as the
// byte it stands for.
constexpr char kByteEncoding[] = "x-vexa-bytes";
constexpr int kHighByteBase = 0xD700 - 0x80;
constexpr std::size_t kChunkSize = std::size_t(64) * 1024;

int XMLCALL useByteEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    if (std::strcmp(name, kByteEncoding) != 0) return XML_STATUS_ERROR;
    for (int byte = 0; byte < 256; ++byte)
        info->map[byte] = byte < 0x80 ? byte : kHighByteBase + byte;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

// expat's UTF-8 back to the file's bytes.
std::string fileBytes(const XML_Char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        const auto lead = static_cast<unsigned char>(p[0]);
        if (lead == 0xED && p[1] && p[2]) {
            const int code = 0xD000 | ((static_cast<unsigned char>(p[1]) & 0x3F) << 6) |
                             (static_cast<unsigned char>(p[2]) & 0x3F);
            if (code >= kHighByteBase + 0x80 && code <= kHighByteBase + 0xFF) {
                out += static_cast<char>(code - kHighByteBase);
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

struct Reading {
    XML_Parser parser = nullptr;
    int depth = 0;
    bool rootIsConfigs = false;
    // A "CurLoginInUserName" child of the root without attributes so far:
    // it counts once a child element or a comment shows up inside it.
    bool pendingMatch = false;
    bool damaged = false;  // refused, or a counting match without "Username"
    std::string user;

    void refuse() {
        damaged = true;
        XML_StopParser(parser, XML_FALSE);
    }
    void matchWithoutUser() {
        pendingMatch = false;
        refuse();
    }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& r = *static_cast<Reading*>(data);
    if (r.pendingMatch) r.matchWithoutUser();
    if (++r.depth > kMaxCustomXmlNesting) return r.refuse();
    if (r.depth == 1) r.rootIsConfigs = std::strcmp(name, "Configs") == 0;
    if (r.depth != 2 || !r.rootIsConfigs || std::strcmp(name, "CurLoginInUserName") != 0) return;
    // Attributes a document type declaration would add are not the file's.
    const int specified = XML_GetSpecifiedAttributeCount(r.parser);
    if (specified == 0) {
        r.pendingMatch = true;
        return;
    }
    for (int i = 0; i < specified; i += 2) {
        if (std::strcmp(attributes[i], "Username") == 0) {
            r.user = fileBytes(attributes[i + 1]);
            return;
        }
    }
    r.matchWithoutUser();
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& r = *static_cast<Reading*>(data);
    r.pendingMatch = false;
    --r.depth;
}

void XMLCALL onComment(void* data, const XML_Char*) {
    auto& r = *static_cast<Reading*>(data);
    if (r.pendingMatch) r.matchWithoutUser();
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char* systemId,
                       const XML_Char* publicId, int hasInternalSubset) {
    auto& r = *static_cast<Reading*>(data);
    if (systemId || publicId || hasInternalSubset) r.refuse();
}

}  // namespace

std::string userNameFromCustomXml(std::istream& in) {
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(kByteEncoding));
    if (!parser) return {};
    Reading reading;
    reading.parser = parser.get();
    XML_SetUnknownEncodingHandler(parser.get(), &useByteEncoding, nullptr);
    XML_SetUserData(parser.get(), &reading);
    XML_SetElementHandler(parser.get(), &onStart, &onEnd);
    XML_SetCommentHandler(parser.get(), &onComment);
    XML_SetStartDoctypeDeclHandler(parser.get(), &onDoctype);

    std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    bool first = true;
    for (bool last = false; !last;) {
        in.read(chunk.get(), std::streamsize(kChunkSize));
        if (in.bad()) return {};
        std::size_t size = std::size_t(in.gcount());
        last = size < kChunkSize;
        const char* text = chunk.get();
        if (const void* nul = std::memchr(text, '\0', size)) {
            size = std::size_t(static_cast<const char*>(nul) - text);
            last = true;
        }
        if (first && size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
            text += 3;
            size -= 3;
        }
        first = false;
        if (XML_Parse(parser.get(), text, int(size), last) != XML_STATUS_OK) return {};
    }
    if (reading.damaged || !reading.rootIsConfigs) return {};
    return reading.user;
}

}  // namespace Vexa
