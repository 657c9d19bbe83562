#ifndef ZELK_PRIVATE_CLASSIC_NUMBERS_H
#define ZELK_PRIVATE_CLASSIC_NUMBERS_H

// Numbers the library writes into logs, dumps, files and datagrams are read back by programs and
// people elsewhere: plain decimal digits, whatever locale the application has made global. A
// stream takes the global locale when it is made, which may group digits ("12.345").

#include <locale>
#include <ostream>
#include <sstream>

namespace QUV {
namespace detail {

// A text stream of the library's own.
class ClassicText : public std::ostringstream {
public:
    ClassicText() { imbue(std::locale::classic()); }
};

// Writes numbers plainly into a stream that is not the library's, for as long as it lives; the
// stream's own locale comes back after.
class ClassicNumbers {
public:
    explicit ClassicNumbers(std::ostream& os) : m_os(os), m_previous(os.imbue(std::locale::classic())) {}
    ~ClassicNumbers() { m_os.imbue(m_previous); }

private:
    ClassicNumbers(const ClassicNumbers&) = delete;
    ClassicNumbers& operator=(const ClassicNumbers&) = delete;
    std::ostream& m_os;
    std::locale m_previous;
};

}  // namespace detail
}  // namespace QUV

#endif
