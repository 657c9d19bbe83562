#ifndef ZELK_PRIVATE_CLASSIC_NUMBERS_H
#define ZELK_PRIVATE_CLASSIC_NUMBERS_H

// Numbers the library writes into logs, dumps, files and datagrams are read back by programs and
// people elsewhere: plain decimal digits, whatever locale the application has made global. A
// stream takes the global locale when it is made, which may group digits ("12.345"). Text for a
// stream that is not the library's is built in a text stream of its own and then written, rather
// than by changing that stream's locale, which another thread may be using.

#include <locale>

namespace QUV {
namespace detail {

// Makes `os`, a text stream of the library's own, write plain digits; returns it.
template <typename Stream>
inline Stream& plain_digits(Stream& os) {
    os.imbue(std::locale::classic());
    return os;
}

}  // namespace detail
}  // namespace QUV

#endif
