// The "custom.xml" reader on the odd documents where the reading of
// Boost.PropertyTree, which read the file before, is kept.

#include "startup/custom_xml.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace Vexa;

namespace {

// Feeds the text to userNameFromCustomXml through a string stream, so every case exercises the
// stream reader with no file on disk; "" is what the reader gives wherever it finds no user or a
// damaged document.
std::string userOf(const std::string& xml) {
    std::istringstream in(xml);
    return userNameFromCustomXml(in);
}

// Builds deep or long documents by plain concatenation; with times zero or less the loop never
// runs and the result is empty. For example, repeated("<g>", 255) gives 765 bytes.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// One valid match with Username "a". Most rows put it first, so a later element either leaves "a"
// standing or spoils the whole read, which gives "".
const std::string kUser = "<CurLoginInUserName Username=\"a\"/>";

TEST(CustomXml, OddDocuments) {
    // Holds the 128 bytes from 0x80 to 0xFF in ascending order. The same string is both the
    // attribute value and the expected user, so every high byte must come back unchanged.
    std::string everyHighByte;
    for (int b = 0x80; b <= 0xFF; ++b) everyHighByte += char(b);
    // Each row pairs a document with the exact user the reader must return. The name labels a
    // failing row in the test output.
    const struct Case {
        const char* name;
        std::string xml;
        std::string user;
    } cases[] = {
        {"a comment inside makes a match count",
         "<Configs>" + kUser + "<CurLoginInUserName><!-- c --></CurLoginInUserName></Configs>", ""},
        {"a child element inside makes a match count",
         "<Configs>" + kUser + "<CurLoginInUserName><x/></CurLoginInUserName></Configs>", ""},
        {"processing instructions and CDATA inside do not",
         "<Configs>" + kUser +
             "<CurLoginInUserName><?pi x?><![CDATA[y]]></CurLoginInUserName></Configs>",
         "a"},
        {"a match lacking Username spoils earlier ones",
         "<Configs>" + kUser + "<CurLoginInUserName Name=\"b\"/></Configs>", ""},
        {"the Username attribute beside others, text inside",
         "<Configs><CurLoginInUserName Id=\"1\" Username=\"b\">t</CurLoginInUserName></Configs>",
         "b"},
        {"a match inside a match is not a child of the root",
         "<Configs><CurLoginInUserName Username=\"b\">" + kUser + "</CurLoginInUserName></Configs>",
         "b"},
        {"entities and character references",
         "<Configs><CurLoginInUserName Username=\"&amp;&lt;&gt;&quot;&apos;&#65;&#x4E2D;&#xD5;\"/>"
         "</Configs>",
         "&<>\"'A\xE4\xB8\xAD\xC3\x95"},
        {"every byte from 0x80 on stands for itself, in names too",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><Configs><\xD3\xC3\xBB\xA7 \xC3\xFB=\"1\"/>"
         "<CurLoginInUserName Username=\"" +
             everyHighByte + "\"/></Configs>",
         everyHighByte},
        {"a declared encoding changes nothing",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Configs>" + kUser + "</Configs>", "a"},
        {"nor does one the reader may not know",
         "<?xml version='1.0' encoding = 'x-gb_2312.80' standalone='yes'?><Configs>" + kUser +
             "</Configs>",
         "a"},
        {"byte order mark", "\xEF\xBB\xBF<Configs>" + kUser + "</Configs>", "a"},
        {"the text ends at a NUL",
         "<Configs>" + kUser + "</Configs>" + std::string(1, '\0') + "<junk", "a"},
        {"a NUL inside the root", "<Configs>" + kUser + std::string(1, '\0') + "</Configs>", ""},
        {"comments and instructions around the root",
         "<!-- c --><?pi?><Configs>" + kUser + "</Configs><!-- d -->\n", "a"},
        {"a document type with entities",
         "<!DOCTYPE Configs [<!ENTITY e \"x\">]><Configs><CurLoginInUserName Username=\"&e;\"/>"
         "</Configs>",
         ""},
        {"a document type with attribute defaults",
         "<!DOCTYPE Configs [<!ATTLIST CurLoginInUserName Username CDATA \"x\">]>"
         "<Configs><CurLoginInUserName/></Configs>",
         ""},
        {"an external document type",
         "<!DOCTYPE Configs SYSTEM \"file:///etc/passwd\"><Configs>" + kUser + "</Configs>", ""},
        {"a long document in GBK",
         "<Configs>" + repeated("<\xC9\xE8\xD6\xC3 \xC3\xFB=\"\xD3\xC3\xBB\xA7\"/>\n", 40000) +
             "<CurLoginInUserName Username=\"\xD5\xC5\xC8\xFD\"/></Configs>",
         "\xD5\xC5\xC8\xFD"},
        {"256 levels",
         "<Configs>" + kUser + repeated("<g>", 255) + repeated("</g>", 255) + "</Configs>", "a"},
        {"257 levels, the last an empty element",
         "<Configs>" + kUser + repeated("<g>", 255) + "<g/>" + repeated("</g>", 255) + "</Configs>",
         ""},
        {"empty", "", ""},
    };
    // Each row gets a fresh stream, so nothing read for one row can carry into the next.
    for (const Case& c : cases) EXPECT_EQ(userOf(c.xml), c.user) << c.name;
}

TEST(CustomXml, EveryDocumentCutShortIsDamaged) {
    // The full document mixes a declaration, a comment, an entity, an attribute in single quotes,
    // text, CDATA and an instruction, so the cut points below land inside many different
    // constructs.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"GBK\"?><!-- c --><Configs>"
        "<CurLoginInUserName Username=\"\xD3\xC3&amp;\"/><x a='1'>t<![CDATA[y]]><?pi x?></x>"
        "</Configs>";
    // The complete document yields the two name bytes followed by the '&' that &amp; decodes to.
    // This anchors the loop below, which shows the user comes only from a complete document.
    ASSERT_EQ(userOf(xml), "\xD3\xC3&");
    // Every prefix, from zero bytes up to one byte short of the whole, must read as damaged and
    // give "". The prefix size is streamed with any failure to show where the cut fell.
    for (std::size_t size = 0; size < xml.size(); ++size)
        EXPECT_EQ(userOf(xml.substr(0, size)), "") << size;
}

// Apart from the table: the Windows reader refuses every document type.
TEST(CustomXml, BareDocumentType) {
    // A DOCTYPE with no internal subset and no external identifier is accepted. By contrast, the
    // table's three document-type rows, with entities, attribute defaults or a SYSTEM identifier,
    // all give "".
    EXPECT_EQ(userOf("<!DOCTYPE Configs><Configs>" + kUser + "</Configs>"), "a");
}

}  // namespace
