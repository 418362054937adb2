#pragma once
// Text helpers shared by the transfer record, the version check, the file
// list and the response-header parser. All comparisons are byte-wise and
// case-sensitive.

#include <string>
#include <vector>

namespace Vexa {

// When text begins with prefix: a pointer just past it; otherwise fallback.
const char* matchPrefix(const char* prefix, const char* text, const char* fallback);
// When line begins with prefix: true, with what follows it in rest.
bool matchPrefix(const std::string& line, const char* prefix, std::string& rest);

// Removes every leading and trailing occurrence of c in place; null stays null.
char* trimChar(char c, char* text);
std::string& trimChar(char c, std::string& text);

// trimChar with blank, then LF, then CR (so "x \r" keeps its blank).
char* trimSpaces(char* text);
std::string& trimSpaces(std::string& text);

// Percent-encoding: letters, digits and "-_.~" stay ("/" too when
// keepSlash), a blank becomes "+" when spaceAsPlus, every other byte "%XX"
// with upper-case digits.
std::string percentEncode(const std::string& text, bool keepSlash, bool spaceAsPlus);

// Percent-encoding of a query value: percentEncode with blanks as "+".
std::string urlEncode(const std::string& text);

// Splits at every occurrence of separator, appending the pieces (empty ones
// included; the rest after the last separator is always a piece). Returns
// the number appended; 0 for a null text.
int splitString(const char* text, const char* separator, std::vector<std::string>& pieces);

}  // namespace Vexa
