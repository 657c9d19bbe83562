/*
 * Turns a stream expression at a call site into one text and hands it to the logger with the
 * unit's path and the line number of the call. The expression goes into a string stream local to
 * the macro, switched to plain digits before the first insertion, so 12345 never comes out as
 * "12,345". Failure and information records evaluate their expression on every pass, but traces
 * evaluate theirs only after the debug checks succeed, so an expression must have no side effects
 * the program relies on. A keyed trace evaluates its key once, behind the general debug check, and
 * uses that copy for both the filter and the record.
 */
#ifndef ZELK_PRIVATE_LOG_MACROS_H
#define ZELK_PRIVATE_LOG_MACROS_H

// Call-site helpers of the library's own units. `expr` is a stream expression that ends its
// text with "\n"; `src` is the unit's path as the build names it ("src/zelk_Logger").

#include <sstream>
#include <string>

#include "zelk/Logger.h"
#include "zelk/private/classic_numbers.h"

// Failures: the text is built unconditionally, the threshold is applied by the logger.
#define ZELK_LOG_P(level, src, expr)                                                     \
    do {                                                                                 \
        std::ostringstream zelk_log_os_;                                                 \
        ::QUV::detail::plain_digits(zelk_log_os_);                                       \
        zelk_log_os_ << expr;                                                            \
        const std::string zelk_log_s_ = zelk_log_os_.str();                              \
        ::QUV::Logger::log_p((level), (src), __LINE__, zelk_log_s_.data(), zelk_log_s_.size()); \
    } while (0)

// Takes no level, since the logger call itself stands for information; as with failures, the text
// is built on every pass, so costly expressions do not belong in a hot path. The expression is
// pasted unparenthesised after "<<" so that a chain such as "n = " << n << "\n" works; a
// conditional inside it needs its own parentheses, because os << a ? b : c groups as (os << a) ? b
// : c. The text is copied into a named string because str() returns a temporary, and the pointer
// and size must describe one buffer that outlives the call. The do/while (0) makes the whole a
// single statement, usable in an unbraced if/else.
#define ZELK_LOG_INFO_P(src, expr)                                                      \
    do {                                                                                \
        std::ostringstream zelk_log_os_;                                                \
        ::QUV::detail::plain_digits(zelk_log_os_);                                      \
        zelk_log_os_ << expr;                                                           \
        const std::string zelk_log_s_ = zelk_log_os_.str();                             \
        ::QUV::Logger::log_info_p((src), __LINE__, zelk_log_s_.data(), zelk_log_s_.size()); \
    } while (0)

// Traces: nothing is built unless the category is on.
#define ZELK_DEBUG_P(cat, src, expr)                                                                           \
    do {                                                                                                       \
        if (::QUV::Logger::is_debug() && ::QUV::Logger::is_debug(cat)) {                                       \
            std::ostringstream zelk_log_os_;                                                                   \
            ::QUV::detail::plain_digits(zelk_log_os_);                                                         \
            zelk_log_os_ << expr;                                                                              \
            const std::string zelk_log_s_ = zelk_log_os_.str();                                                \
            ::QUV::Logger::log_debg_p((src), __LINE__, zelk_log_s_.data(), zelk_log_s_.size(), (cat), std::string()); \
        }                                                                                                      \
    } while (0)

// Traces of one object: written only when `key` matches the category's filter.
#define ZELK_DEBUG_KEYED_P(cat, key, src, expr)                                                             \
    do {                                                                                                    \
        if (::QUV::Logger::is_debug()) {                                                                    \
            const std::string zelk_log_key_ = (key);                                                        \
            if (::QUV::Logger::is_debug((cat), zelk_log_key_)) {                                            \
                std::ostringstream zelk_log_os_;                                                            \
                ::QUV::detail::plain_digits(zelk_log_os_);                                                  \
                zelk_log_os_ << expr;                                                                       \
                const std::string zelk_log_s_ = zelk_log_os_.str();                                         \
                ::QUV::Logger::log_debg_p((src), __LINE__, zelk_log_s_.data(), zelk_log_s_.size(), (cat), zelk_log_key_); \
            }                                                                                               \
        }                                                                                                   \
    } while (0)

#endif
