#ifndef ZELK_UTILS_URL_BASE64_H
#define ZELK_UTILS_URL_BASE64_H

#include <stddef.h>

#include <string>

#include "zelk/export.h"

namespace QUV {

// Splits [scheme ':'] ['//' authority] path ['?' query] ['#' fragment]. Any output may be null.
// Scheme, host:port, user, password and fragment are percent-decoded; path and query are not.
ZELK_API void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
                        std::string* passwd, std::string* path, std::string* query, std::string* fragment);
// As split_url, with everything after the authority in `path`, as written.
ZELK_API void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
                        std::string* passwd, std::string* path);
// Splits an authority [host_s, host_e) into "host:port" and the user information before '@'.
void split_hostname(const char* host_s, const char* host_e, std::string* host_port, std::string* user,
                    std::string* pwd);

// Percent-decoding in place ('+' is a blank); the result is the new length.
ZELK_API size_t unescape_url(std::string& str);
// Also folds case: to lower when `to_lower`, else to upper; blanks that came from '+' are kept.
ZELK_API size_t unescape_url(std::string& str, bool to_lower);
// On a NUL-terminated buffer, which is terminated again.
ZELK_API size_t unescape_url(char* str);
// Percent-encodes every byte outside the unreserved set, in place.
ZELK_API std::string& escape_url(std::string& url);

// One '/'-separated path segment, decoded into `dest`; returns where the next one starts, or
// null at the end of the text.
ZELK_API const char* parse_path_variable(const char* ptr, std::string* dest);
// One '&'-separated name=value pair of [start, end) as pointers into the text (not decoded);
// returns where the next pair starts, or null when none is left.
ZELK_API const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                          const char** name_end, const char** val_beg, const char** val_end);

// Bytes base64_encode writes for `src_len` input bytes.
ZELK_API size_t base64_encode_size(size_t src_len, bool insertNewLines);
// Standard alphabet with padding; with `insertNewLines` a CR LF follows every 76 characters
// while more input follows. No NUL is written. Returns the bytes written.
ZELK_API size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines);
// Skips bytes outside the alphabet; `dest` needs 3 bytes for every 4 input bytes. Returns the
// bytes decoded, or 0 (with a warning) on a malformed input.
ZELK_API size_t base64_decode(void* dest, const void* src, size_t size);
// The decoder's reader: the next 6-bit value at or after `idx_src`, 100 for '=', 101 at the end.
ZELK_API unsigned char revchar(const unsigned char* src, size_t& idx_src, const size_t& size);

}  // namespace QUV

#endif
