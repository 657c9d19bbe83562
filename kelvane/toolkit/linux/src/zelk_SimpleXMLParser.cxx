// Small XML reader for the field dictionary and the level-2 markets file.
#include <ctype.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "zelk/SimpleXMLParser.h"
#include "zelk/private/owners.h"

namespace QUV {

namespace {

// Reads simplified XML line by line and hands out one element per get_next_element() call: tag
// name, attributes and the text up to the next '<'. An open call drops the old input and resets
// the state; the reads after it move a small state machine along r_ptr, which points into buff,
// and gather the tag in element until complete() splits it up. Nesting is not tracked: a closing
// tag comes out as an element of its own whose name starts with '/'.
inline bool is_ws(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// The first of several attributes with the same name wins. The pointer leads into attributes and
// holds until the element is changed, for instance by the next get_next_element().
const std::string* SimpleXMLElement::find_attribute(const char* attr_name) const {
    if (!attr_name) return nullptr;
    for (const auto& a : attributes)
        if (a.first == attr_name) return &a.second;
    return nullptr;
}

void SimpleXMLElement::clear() {
    name.clear();
    text.clear();
    attributes.clear();
}

// Takes what follows the tag name. Blanks around '=' are dropped; a quoted value runs to the next
// quote of the same kind, or to the end if there is none, and an unquoted one to the next blank.
// After id="5" a closing '/' has no '=' behind it, which ends the scan.
void SimpleXMLElement::load_attributes(const char* e) {
    if (!e) return;
    const char* p = e;
    while (*p) {
        while (is_ws(*p)) ++p;
        const char* eq = strchr(p, '=');
        if (!eq) return;
        const char* name_end = eq;
        while (name_end > p && is_ws(name_end[-1])) --name_end;
        std::string name(p, static_cast<size_t>(name_end - p));
        const char* v = eq + 1;
        while (is_ws(*v)) ++v;
        if (*v == '"' || *v == '\'') {
            const char* close = strchr(v + 1, *v);
            if (close) {
                attributes.emplace_back(std::move(name), std::string(v + 1, static_cast<size_t>(close - v - 1)));
                p = close + 1;
            } else {
                attributes.emplace_back(std::move(name), std::string(v + 1));
                return;
            }
        } else {
            const char* end = v;
            while (*end && !is_ws(*end)) ++end;
            attributes.emplace_back(std::move(name), std::string(v, static_cast<size_t>(end - v)));
            p = end;
        }
    }
}

std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& elem) {
    os << '<' << elem.name;
    for (const auto& a : elem.attributes) os << ' ' << a.first << "=\"" << a.second << '"';
    return os << ">\n" << elem.text;
}

SimpleXMLParser::SimpleXMLParser() : infile(nullptr), parse_state(LOOK_FOR_START_TAG), r_ptr(nullptr) {}

SimpleXMLParser::~SimpleXMLParser() { drop_input(); }

void SimpleXMLParser::drop_input() {
    detail::replace_owned(infile, std::unique_ptr<std::istream>());
    // A failed open must not go on with a line left from the previous input.
    buff.clear();
    element.clear();
    parse_state = LOOK_FOR_START_TAG;
    r_ptr = nullptr;
}

int SimpleXMLParser::init() {
    if (!infile || infile->fail()) return -1;
    element.clear();
    parse_state = LOOK_FOR_START_TAG;
    r_ptr = nullptr;
    return 0;
}

int SimpleXMLParser::open(const char* filename) {
    drop_input();
    if (!filename) return -1;
    std::unique_ptr<std::ifstream> f(new std::ifstream(filename, std::ios::in | std::ios::binary));
    if (!f->is_open()) return -1;
    detail::replace_owned(infile, std::unique_ptr<std::istream>(std::move(f)));
    return init();
}

int SimpleXMLParser::open_string(const std::string& input) {
    drop_input();
    detail::replace_owned(infile, std::unique_ptr<std::istream>(new std::istringstream(input)));
    return init();
}

// Copies input_size bytes, so the caller's buffer may go afterwards. A null input counts as empty:
// the open returns 0 and the first read returns false.
int SimpleXMLParser::open_c_str(const char* input, size_t input_size) {
    drop_input();
    const std::string text = input ? std::string(input, input_size) : std::string();
    detail::replace_owned(infile, std::unique_ptr<std::istream>(new std::istringstream(text)));
    return init();
}

bool SimpleXMLParser::read_line() {
    if (!infile) return false;
    for (;;) {
        if (!std::getline(*infile, buff)) return false;
        // The scan works on C strings: a NUL byte ends the line.
        const size_t nul = buff.find('\0');
        if (nul != std::string::npos) buff.resize(nul);
        // Empty lines and lines starting with '#' are skipped wherever they come, even inside a
        // tag or its text.
        if (!buff.empty() && buff[0] != '#') break;
    }
    r_ptr = buff.c_str();
    return true;
}

void SimpleXMLParser::complete(SimpleXMLElement& elem) {
    const char* p = element.c_str();
    while (is_ws(*p)) ++p;
    const char* e = p;
    while (*e && !is_ws(*e)) ++e;
    elem.name.assign(p, static_cast<size_t>(e - p));
    elem.load_attributes(e);
    element.clear();
}

// For a tag a, the text hi and the closing tag, the calls give a with hi, then /a with no text,
// then false. The caller's element is cleared on failure too. Input that ends inside a tag gives
// false, and that tag is dropped.
bool SimpleXMLParser::get_next_element(SimpleXMLElement& elem) {
    elem.clear();
    if (parse_state != LOOK_FOR_START_TAG) return false;
    for (;;) {
        if ((!r_ptr || !*r_ptr) && !read_line()) {
            r_ptr = nullptr;
            if (parse_state != LOOK_FOR_TEXT) return false;
            // The last tag's text runs to the end of the input; the state stays so that every
            // later call returns false.
            complete(elem);
            return true;
        }
        const char* hit;
        switch (parse_state) {
            case LOOK_FOR_START_TAG:
                hit = strchr(r_ptr, '<');
                if (!hit) {
                    r_ptr = nullptr;
                } else {
                    parse_state = LOOK_FOR_END_TAG;
                    r_ptr = hit + 1;
                }
                break;
            case LOOK_FOR_END_TAG:
                hit = strchr(r_ptr, '>');
                if (!hit) {
                    element.append(r_ptr);
                    r_ptr = nullptr;
                } else {
                    element.append(r_ptr, static_cast<size_t>(hit - r_ptr));
                    parse_state = LOOK_FOR_TEXT;
                    r_ptr = hit + 1;
                }
                break;
            case LOOK_FOR_TEXT:
                hit = strchr(r_ptr, '<');
                if (!hit) {
                    // Reading the line removed its end and nothing replaces it, so "ab" and "cd"
                    // on two lines come out as "abcd".
                    elem.text.append(r_ptr);
                    r_ptr = nullptr;
                } else {
                    elem.text.append(r_ptr, static_cast<size_t>(hit - r_ptr));
                    parse_state = DONE_WITH_ELEMENT;
                    // The '<' stays unread because the next call looks for it to find its start
                    // tag. It also keeps r_ptr non-empty, so the finished element is returned
                    // without reading another line.
                    r_ptr = hit;
                }
                break;
            default:
                complete(elem);
                parse_state = LOOK_FOR_START_TAG;
                return true;
        }
    }
}

}  // namespace QUV
