#ifndef ZELK_EXPORT_H
#define ZELK_EXPORT_H

// The library is built with hidden visibility; only what carries ZELK_API is exported.
#if defined(__GNUC__)
#define ZELK_API __attribute__((visibility("default")))
#else
#define ZELK_API
#endif

#endif
