// The XML reader and the field dictionary loader over arbitrary text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>

#include "zelk/RT_FieldMap.h"
#include "zelk/SimpleXMLParser.h"

// Gives the same text to both: the parser is pulled element by element to its end, and the
// dictionary is built, looked up entry by entry by name and id, and destroyed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    QUV::SimpleXMLParser parser;
    if (parser.open_c_str(text, size) != 0) abort();
    QUV::SimpleXMLElement elem;
    std::ostringstream os;
    size_t n = 0;
    while (parser.get_next_element(elem)) {
        os << elem;
        elem.find_attribute("name");
        if (++n > size + 1) abort();  // every element consumes input
    }
    // The end must last: a further call may not yield an element.
    if (parser.get_next_element(elem)) abort();

    // A map must come back even for malformed text, though it may have no entries.
    QUV::RT_FieldMap* map = QUV::RT_FieldMap::create(text, size, false);
    if (!map) abort();
    for (unsigned i = 0; i < map->count(); ++i) {
        const char* name = map->get_name_by_idx(i);
        const int id = map->get_id_by_idx(i);
        QUV::RT_FieldMap::FieldType type;
        map->get_id(name, &type);
        map->get_type(id);
        if (!map->get_name(id, nullptr)) abort();
    }
    map->get_id("", nullptr);
    QUV::RT_FieldMap::destroy(map);
    return 0;
}
