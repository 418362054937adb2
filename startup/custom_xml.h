#pragma once
// "custom.xml", written by the installed application: who is logged in.
// Read with expat as a stream of events, so no nesting reaches the stack.

#include <cstddef>
#include <istream>
#include <string>

namespace Vexa {

// Documents whose elements nest deeper than this count as damaged. No
// configuration nests anywhere near this deep.
constexpr int kMaxCustomXmlNesting = 256;
// A larger custom.xml is not read. The application writes a few lines, but
// a configuration grown over years with many settings still fits well.
constexpr std::size_t kMaxCustomXmlBytes = std::size_t(16) << 20;

// The "Username" attribute of the last "CurLoginInUserName" child of the
// root element "Configs" that has attributes, child elements or comments.
// Empty when the document is not well-formed XML, its root is not
// "Configs", such a child lacks "Username", elements nest deeper than
// kMaxCustomXmlNesting, or a document type declaration carries an internal
// subset or an external identifier (entities and attribute defaults there
// could change what the attributes say).
//
// Bytes pass through unchanged whatever encoding the document declares
// (GBK in practice): every byte from 0x80 on stands for itself, in names as
// in values; character references give UTF-8. The text ends at its first
// NUL byte, and a UTF-8 byte order mark at the start is skipped.
std::string userNameFromCustomXml(std::istream& in);

}  // namespace Vexa
