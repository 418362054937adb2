// custom_xml.h on Windows' own XML reader, XmlLite, loaded from the system
// folder at run time (the cross toolchain has no import library for it).
#include <windows.h>
#include <xmllite.h>

#include "startup/custom_xml.h"

#include <cstring>
#include <cwchar>
#include <algorithm>
#include <iterator>
#include <memory>

namespace Vexa {

namespace {

// The reader is handed the document in an encoding of our own, whatever it
// declares: ASCII stands for itself and each byte from 0x80 on for one
// letter of the block U+D700..U+D77F (Hangul syllables, so they may appear
// in names as the bytes of a GBK name do), handed over as UTF-8. A value is
// turned back into the file's bytes on the way out; a character reference
// to that block comes out as the byte it stands for.
constexpr wchar_t kHighByteBase = 0xD700 - 0x80;
constexpr std::size_t kChunkSize = std::size_t(64) * 1024;
// Put after the text, so that the reader never meets the end of its input
// inside the document: Wine's takes an end there for the end tags still
// missing, or trips over it. The comment comes out as a node of its own,
// the last one, only after a whole root: a comment, instruction, tag or
// section the text leaves open swallows it and stays unclosed or is spoilt
// by its "--". No comment of the file's own reads the same: its U+FFFD
// lies outside what the file's bytes turn into.
constexpr char kEndMark[] = "<!--end\xEF\xBF\xBD-->";
constexpr wchar_t kEndMarkText[] = L"end\xFFFD";

using CreateReader = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);
using CreateInput = HRESULT(WINAPI*)(IUnknown*, IMalloc*, LPCWSTR, WINBOOL, LPCWSTR,
                                     IXmlReaderInput**);

struct XmlLite {
    CreateReader createReader = nullptr;
    CreateInput createInput = nullptr;
};

// GetProcAddress's generic function pointer as the entry's own type (by way
// of void(*)(), which converts to any function type without a warning).
template <typename Function>
Function entry(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// Loaded once and kept for the process. Only the system folder is searched,
// so a planted xmllite.dll beside the program is not picked up.
const XmlLite& xmlLite() {
    static const XmlLite loaded = [] {
        XmlLite lite;
        const HMODULE module =
            ::LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return lite;
        lite.createReader = entry<CreateReader>(module, "CreateXmlReader");
        lite.createInput = entry<CreateInput>(module, "CreateXmlReaderInputWithEncodingName");
        return lite;
    }();
    return loaded;
}

struct Release {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, Release>;

// The file's bytes up to the first NUL, without a leading UTF-8 byte order
// mark. False when the stream fails or the text is over the size bound.
bool readText(std::istream& in, std::string& text) {
    std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    for (;;) {
        in.read(chunk.get(), std::streamsize(kChunkSize));
        if (in.bad()) return false;
        std::size_t size = std::size_t(in.gcount());
        const void* nul = std::memchr(chunk.get(), '\0', size);
        if (nul) size = std::size_t(static_cast<const char*>(nul) - chunk.get());
        if (size > kMaxCustomXmlBytes - text.size()) return false;
        text.append(chunk.get(), size);
        if (nul || in.gcount() < std::streamsize(kChunkSize)) break;
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return true;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The XML declaration's encoding, when it names one in due form, made
// "UTF-8", as the text is handed over: a reader may go by the declaration
// rather than the encoding it is given (Wine's refuses a name such as "GBK"
// it does not know).
void declareUtf8(std::string& text) {
    if (text.compare(0, 5, "<?xml") != 0 || text.size() < 6 || !isSpace(text[5])) return;
    const std::size_t end = text.find("?>", 6);
    if (end == std::string::npos) return;
    std::size_t at = text.find("encoding", 6);
    if (at >= end || !isSpace(text[at - 1])) return;
    at += 8;
    while (at < end && isSpace(text[at])) ++at;
    if (at >= end || text[at] != '=') return;
    ++at;
    while (at < end && isSpace(text[at])) ++at;
    if (at >= end || (text[at] != '"' && text[at] != '\'')) return;
    const std::size_t first = at + 1;
    const std::size_t last = text.find(text[at], first);
    if (last >= end || last == first || !isAsciiLetter(text[first])) return;
    for (std::size_t i = first; i < last; ++i) {
        const char c = text[i];
        if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-')
            return;
    }
    text.replace(first, last - first, "UTF-8");
}

// The bytes in the reader's UTF-8: a byte from 0x80 on is U+D700 and on.
std::string readerForm(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + std::size(kEndMark));
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
            continue;
        }
        const unsigned code = unsigned(kHighByteBase) + byte;
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
    return out;
}

// The reader's input. Every piece it is given ends with an ASCII byte:
// Wine's reader garbles a character whose UTF-8 ends a piece it reads. It
// asks for 8 KiB at a time; a run of bytes from 0x80 on too long to fit
// (none of the application's texts comes near) is refused beforehand.
constexpr std::size_t kMaxHighByteRun = 1024;

bool hasLongHighByteRun(const std::string& bytes) {
    std::size_t run = 0;
    for (const char c : bytes) {
        run = static_cast<unsigned char>(c) >= 0x80 ? run + 1 : 0;
        if (run > kMaxHighByteRun) return true;
    }
    return false;
}

class TextStream final : public ISequentialStream {
public:
    explicit TextStream(const std::string& text) : text_(text) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (!object) return E_POINTER;
        if (id != __uuidof(IUnknown) && id != __uuidof(ISequentialStream)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<ISequentialStream*>(this);
        AddRef();
        return S_OK;
    }
    // Lives on the stack of the one reading, beyond the reader's last use.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
        std::size_t count = std::min<std::size_t>(size, text_.size() - position_);
        if (count < text_.size() - position_) {
            while (count > 0 && static_cast<unsigned char>(text_[position_ + count - 1]) >= 0x80)
                --count;
        }
        std::memcpy(buffer, text_.data() + position_, count);
        position_ += count;
        if (read) *read = ULONG(count);
        return count == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
        return STG_E_ACCESSDENIED;
    }

private:
    const std::string& text_;
    std::size_t position_ = 0;
    ULONG references_ = 1;
};

// The reader's UTF-16 back to the file's bytes; other characters as UTF-8.
std::string fileBytes(const wchar_t* text, UINT length) {
    std::string out;
    for (UINT i = 0; i < length; ++i) {
        unsigned code = text[i];
        if (code >= unsigned(kHighByteBase) + 0x80 && code <= unsigned(kHighByteBase) + 0xFF) {
            out += char(code - kHighByteBase);
            continue;
        }
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unsigned(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return out;
}

bool equals(const wchar_t* text, UINT length, const wchar_t* expected) {
    return text && length == std::wcslen(expected) && std::wmemcmp(text, expected, length) == 0;
}

bool nameIs(IXmlReader& reader, const wchar_t* expected) {
    const wchar_t* name = nullptr;
    UINT length = 0;
    return SUCCEEDED(reader.GetQualifiedName(&name, &length)) && equals(name, length, expected);
}

bool isEndMark(IXmlReader& reader) {
    const wchar_t* text = nullptr;
    UINT length = 0;
    return SUCCEEDED(reader.GetValue(&text, &length)) && equals(text, length, kEndMarkText);
}

struct Reading {
    int depth = 0;
    bool rootIsConfigs = false;
    // A "CurLoginInUserName" child of the root without attributes so far:
    // it counts once a child element or a comment shows up inside it.
    bool pendingMatch = false;
    std::string user;
};

// An element's start; false when the document is refused.
bool onStart(IXmlReader& reader, Reading& r) {
    if (r.pendingMatch) return false;
    if (++r.depth > kMaxCustomXmlNesting) return false;
    if (r.depth == 1) r.rootIsConfigs = nameIs(reader, L"Configs");
    if (r.depth != 2 || !r.rootIsConfigs || !nameIs(reader, L"CurLoginInUserName")) return true;
    // Without a document type (refused), every attribute is the file's own.
    UINT count = 0;
    if (FAILED(reader.GetAttributeCount(&count))) return false;
    if (count == 0) {
        r.pendingMatch = true;
        return true;
    }
    for (HRESULT hr = reader.MoveToFirstAttribute(); hr == S_OK;
         hr = reader.MoveToNextAttribute()) {
        if (!nameIs(reader, L"Username")) continue;
        const wchar_t* value = nullptr;
        UINT length = 0;
        if (FAILED(reader.GetValue(&value, &length)) || !value) return false;
        r.user = fileBytes(value, length);
        return SUCCEEDED(reader.MoveToElement());
    }
    return false;
}

void onEnd(Reading& r) {
    r.pendingMatch = false;
    --r.depth;
}

std::string userOf(std::string& text) {
    const XmlLite& lite = xmlLite();
    if (!lite.createReader || !lite.createInput) return {};
    if (hasLongHighByteRun(text)) return {};
    declareUtf8(text);
    const std::string form = readerForm(text) + kEndMark;
    TextStream stream(form);
    IXmlReaderInput* rawInput = nullptr;
    // The encoding is ours, not the one the declaration names.
    if (FAILED(lite.createInput(&stream, nullptr, L"utf-8", FALSE, nullptr, &rawInput))) return {};
    ComPtr<IUnknown> input(rawInput);
    IXmlReader* rawReader = nullptr;
    if (FAILED(
            lite.createReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&rawReader), nullptr)))
        return {};
    ComPtr<IXmlReader> reader(rawReader);
    // A document type could change what the attributes say (entities,
    // attribute defaults): none is read.
    if (FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) ||
        // Wine's reader stops one level short of its bound: the nesting is
        // counted here, and the reader's own bound only backs that up.
        FAILED(reader->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxCustomXmlNesting + 1)) ||
        FAILED(reader->SetInput(input.get())))
        return {};

    Reading r;
    bool atEndMark = false;
    // Every node takes at least one character of the text: a reader that
    // yields more has stopped moving on (Wine's repeats the last element
    // without end when its input stops inside the root).
    for (std::size_t nodes = 0; nodes <= form.size(); ++nodes) {
        XmlNodeType type = XmlNodeType_None;
        const HRESULT hr = reader->Read(&type);
        if (hr == S_FALSE) return atEndMark && r.rootIsConfigs ? r.user : std::string();
        if (hr != S_OK) return {};
        atEndMark = false;
        if (type == XmlNodeType_Element) {
            const bool empty = reader->IsEmptyElement();
            if (!onStart(*reader, r)) return {};
            if (empty) onEnd(r);
        } else if (type == XmlNodeType_EndElement) {
            onEnd(r);
        } else if (type == XmlNodeType_Comment) {
            if (r.pendingMatch) return {};
            atEndMark = isEndMark(*reader);
            // The text ended inside the root.
            if (atEndMark && r.depth != 0) return {};
        }
    }
    return {};
}

}  // namespace

std::string userNameFromCustomXml(std::istream& in) {
    std::string text;
    if (!readText(in, text)) return {};
    return userOf(text);
}

}  // namespace Vexa
