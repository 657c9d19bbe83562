#ifndef ZELK_SIMPLEXMLPARSER_H
#define ZELK_SIMPLEXMLPARSER_H

#include <stddef.h>

#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zelk/export.h"

namespace QUV {

// Scanner states of SimpleXMLParser.
const int LOOK_FOR_START_TAG = 1;
const int LOOK_FOR_END_TAG = 2;
const int LOOK_FOR_TEXT = 3;
const int DONE_WITH_ELEMENT = 4;

// One tag as the reader hands it out: nothing is decoded or validated.
struct ZELK_API SimpleXMLElement {
    // Value of the first attribute named exactly `attr_name`, or null.
    const std::string* find_attribute(const char* attr_name) const;
    void clear();
    // Appends the name=value pairs found in `e`.
    void load_attributes(const char* e);

    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string> > attributes;
};

ZELK_API std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& elem);

// A small line-based reader of XML-like text that yields one tag at a time with its attributes
// and the text up to the next '<'. Nesting is not tracked: end tags, declarations and comments
// come out as tags too.
class ZELK_API SimpleXMLParser {
public:
    SimpleXMLParser();
    ~SimpleXMLParser();

    // 0, or -1 when the file cannot be opened (the parser then yields nothing).
    int open(const char* filename);
    int open_string(const std::string& input);
    int open_c_str(const char* input, size_t input_size);

    // False at the end of the input.
    bool get_next_element(SimpleXMLElement& elem);

private:
    SimpleXMLParser(const SimpleXMLParser&) = delete;
    SimpleXMLParser& operator=(const SimpleXMLParser&) = delete;

    int init();
    void drop_input();
    bool read_line();
    void complete(SimpleXMLElement& elem);

    std::istream* infile;  // owned by the parser
    std::string buff;  // the current line, cut at a NUL byte; any length
    std::string element;
    int parse_state;
    const char* r_ptr;
};

}  // namespace QUV

#endif
