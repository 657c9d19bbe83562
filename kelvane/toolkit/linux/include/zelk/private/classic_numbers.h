#ifndef ZELK_PRIVATE_CLASSIC_NUMBERS_H
#define ZELK_PRIVATE_CLASSIC_NUMBERS_H

// Numbers the library writes into logs, dumps, files and datagrams are read back by programs and
// people elsewhere: plain decimal digits, whatever locale the application has made global. A
// stream takes the global locale when it is made, which may group digits ("12.345"). Text for a
// stream that is not the library's is built in one of these and then written, rather than by
// changing that stream's locale, which another thread may be using.

#include <locale>
#include <sstream>

namespace QUV {
namespace detail {

// A text stream of the library's own.
class ClassicText : public std::ostringstream {
public:
    ClassicText() { imbue(std::locale::classic()); }
};

}  // namespace detail
}  // namespace QUV

#endif
